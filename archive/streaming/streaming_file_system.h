// The streaming file system: a driver of the file layer that, placed on top of a stack, makes
// the file entries of the streaming manifest appear although only part of their bytes is on
// disk. Opening such a path opens its partial file (under the same path, on the stack below)
// through a storage unit; reads fetch missing bytes through the transport; directory listings
// show the manifest's files; deleting one of them does nothing. Every request about any other
// path or file is passed to the next driver.
//
// Every open of one streamed file shares one record (with an open count). Reading at the file
// position is not supported for streamed files. A flush of a streamed file writes its queued
// fetched data and its bitfield; a flush of any other file reaches the next driver.
#pragma once

#include <cstdint>

#include "base/file/file.h"

namespace Halvorn::Streaming {

// Open flag: the streamed file's local form is a split partial file (data + ".meta").
inline constexpr uint32_t kOpenSplitPartialFile = 0x8000;
// Error source of the driver's records.
inline constexpr int kStreamingErrorSource = 20;

// The driver (its handlers by operation code).
const Halvorn::File::Driver& StreamingDriver();

// Pushes the driver on top of the default stack (once) and makes it the node that stacks
// "below streaming" start under; the archive code's locality question and its making ranges
// remote go to this driver from then on. Call it before other threads use the file layer.
bool InstallStreamingFileSystem();
// Takes the driver off the default stack when it is on top, and shuts its state down.
void RemoveStreamingFileSystem();
// Clears the active option, drops the manifest and removes the driver (when active), and
// detaches every open streamed file from its unit.
void ShutdownStreaming();

// The process-wide options (all off at start).
namespace StreamingOptions {
// Streamed paths are recognised by delete and by IsRangeLocal.
void SetActive(bool on);
bool Active();
// Writes to streamed files are allowed.
void SetWritesEnabled(bool on);
bool WritesEnabled();
// Writes to streamed files only mark their range written, without writing data.
void SetMarkOnly(bool on);
bool MarkOnly();
}  // namespace StreamingOptions

// Active, and the manifest has a valid entry for the path.
bool IsStreamingPath(const char* path);
// 1 when the range is on disk (or the option is off, the record is not streamed, or size is 0);
// else 0.
int32_t IsRangeLocal(Halvorn::File::StreamRecord* record, uint64_t offset, uint64_t size);
// Drops the range's chunks from the streamed file's partial file, so they are fetched again;
// false for a record without a backing store.
bool InvalidateRange(Halvorn::File::StreamRecord* record, uint64_t offset, uint64_t size);
// A record this driver made, still attached to its unit.
bool IsStreamingRecord(Halvorn::File::StreamRecord* record);
// Whether the streamed record's unit has a partial file behind it (a storage repair can use).
bool HasStreamingBackingStore(Halvorn::File::StreamRecord* record);

}  // namespace Halvorn::Streaming
