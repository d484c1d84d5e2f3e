/*
 * Turns member offsets into reads and writes of the archive's file and chooses the handler class
 * for a member. Calls enter through the record's readEntry and writeEntry, which forward to the
 * handler stored in that record; the handler adds its base and uses the archive file handle. A
 * plain member's failed read goes on to the error handler unless the archive is streamed.
 */
#include "archive/io/io_handlers.h"

#include <algorithm>
#include <atomic>

#include "archive/common/archive_error.h"
#include "archive/io/error_handlers.h"
#include "archive/io/locality.h"

namespace System_Zendra {
namespace {

// Null until SetWriteHandlerFactory runs; until then MakeIOHandler returns null for the writable
// kinds.
std::atomic<WriteHandlerFactory> g_writeFactory{nullptr};

}  // namespace

bool ReadThroughData(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t* count) {
  return file->handler && file->handler->ReadData(buffer, offset, count);
}

bool ReadThroughInitialize(ArchiveFile* file, void* buffer, uint64_t offset, uint32_t* count) {
  return file->handler && file->handler->InitializeAndRead(buffer, offset, count);
}

bool WriteThroughData(ArchiveFile* file, const void* buffer, uint64_t offset, uint32_t count) {
  return file->handler && file->handler->WriteData(buffer, offset, count);
}

// Points the record's entries at the forwarding functions but does not store the handler in the
// record. Until the caller does, those entries return false.
IOHandler::IOHandler(ArchiveFile* file, HandlerContext context) : m_file(file), m_context(std::move(context)) {
  m_file->readEntry = &ReadThroughData;
  m_file->writeEntry = &WriteThroughData;
}

bool IOHandler::PerformRead(void* buffer, uint64_t offset, uint32_t count) {
  uint32_t done = 0;
  // A short read counts as failure: 400 of 512 bytes gives false, though the buffer may have been
  // partly filled.
  return m_context.archiveFile.Read(buffer, m_context.base + offset, count, &done) && done == count;
}

bool IOHandler::RepairFailedRead(void* buffer, uint64_t offset, uint32_t count) {
  // Checked first, so a streamed archive fails here without asking the error handler or recording
  // the message below.
  if (IsStreamedFile(m_context.archiveFile.GetFileStream())) return false;
  if (m_file->errorHandler && m_file->errorHandler->HandleNonStreamableFileError(m_file, buffer, offset, count)) {
    return true;
  }
  Zendra::SetArchiveError(Zendra::ERROR_INVALID_PARAMETER,
                          "%s - fail to repair non-streamed file offset %lld amount %d",
                          m_file->name ? m_file->name : "", static_cast<long long>(offset), static_cast<int>(count));
  return false;
}

bool IOHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) { return PerformRead(buffer, offset, *count); }

bool IOHandler::InitializeAndRead(void* buffer, uint64_t offset, uint32_t* count) {
  // Switched before reading, so later reads skip this step even if this one fails.
  m_file->readEntry = &ReadThroughData;
  return ReadData(buffer, offset, count);
}

// With a size of 1000, offset 900 and length 200 become length 100, while offset 1200 becomes 1000
// with length 0. A negative length means all that is left, capped at INT32_MAX.
bool IOHandler::GetPhysicalAddressSpan(uint64_t* offset, int32_t* length, bool) {
  const uint64_t size = m_file->entry.fileSize;
  if (*offset < size) {
    const uint64_t left = size - *offset;
    if (*length < 0 || static_cast<uint64_t>(*length) > left)
      *length = static_cast<int32_t>(std::min<uint64_t>(left, INT32_MAX));
  } else {
    *offset = size;
    *length = 0;
  }
  return true;
}

bool IOHandler::WriteData(const void* buffer, uint64_t offset, uint32_t count) {
  return m_context.archiveFile.Write(buffer, m_context.base + offset, count);
}

uint32_t IOHandler::ClampReadSize(uint32_t count, uint64_t position) {
  const uint64_t size = m_file->entry.fileSize;
  // Must come before the subtraction, which would wrap for a position past the end.
  if (position >= size) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(count, size - position));
}

bool ZendraReadHandler::ReadData(void* buffer, uint64_t offset, uint32_t* count) {
  if (PerformRead(buffer, offset, *count)) return true;
  // Recorded before the repair is tried; the repair's answer then decides the result.
  Zendra::SetArchiveError(104, "%s - PerformRead error %lld %d", m_file->name ? m_file->name : "",
                          static_cast<long long>(offset), static_cast<int>(*count));
  return RepairFailedRead(buffer, offset, *count);
}

uint32_t ZendraReadHandler::ClampReadSize(uint32_t count, uint64_t position) {
  // Limits by the stored size, where the base class uses the file size.
  const uint64_t size = m_file->entry.storedSize;
  if (position >= size) return 0;
  return static_cast<uint32_t>(std::min<uint64_t>(count, size - position));
}

// The read kinds come from new, so the caller takes ownership.
IOHandler* MakeIOHandler(HandlerKind kind, bool sectored, ArchiveFile* file, HandlerContext context) {
  if (kind != HandlerKind::Read) {
    WriteHandlerFactory factory = g_writeFactory.load(std::memory_order_acquire);
    return factory ? factory(kind, sectored, file, std::move(context)) : nullptr;
  }
  if (sectored) return new SectorReadHandler(file, std::move(context));
  return new ZendraReadHandler(file, std::move(context));
}

// The release store pairs with the acquire load in MakeIOHandler, so a thread that sees the
// factory also sees what was set up before it was installed.
void SetWriteHandlerFactory(WriteHandlerFactory factory) { g_writeFactory.store(factory, std::memory_order_release); }

}  // namespace System_Zendra
