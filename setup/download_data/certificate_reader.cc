/*
 * Reads the certificate table of a program file into a list of entries and takes the download
 * stamp from it. Read opens the file and picks the form by its first bytes: MZ leads through the
 * DOS and NT headers to the table, the ELF mark to the trailer reader. Both ways fill the same
 * list, which StampText then searches. Failures become lines in the caller's stream, and entries
 * read before a failure are kept, so a successful read can still have logged something.
 */
#include "setup/download_data/certificate_reader.h"

#include <cstring>
#include <sstream>

#include "base/file/file.h"
#include "base/process/process.h"
#include "platform/signature/certificate_table.h"
#include "setup/main_log.h"

namespace Wickstart {
namespace {

constexpr size_t kDosHeaderSize = 64;
// The last four bytes of the DOS header hold the file position of the NT headers.
constexpr size_t kNtHeaderOffsetField = 60;
// 4 bytes of signature, 20 of file header and 224 of 32-bit optional header make 248.
constexpr size_t kNtHeadersSize = 248;
constexpr uint32_t kNtSignature = 0x4550;  // "PE\0\0"
// The data directories begin after 24 bytes of signature and file header and 96 bytes of optional
// header fields; the security directory is the fifth, at 24 + 96 + 4 * 8 = 152.
constexpr size_t kSecurityDirectoryOffset = 152;
constexpr uint32_t kEntryHeaderSize = 8;
constexpr char kModifiedText[] =
    "Certificate data is present, but invalid. Executable contents may have been modified after certificates were "
    "embedded. ";

// Little-endian whatever the host. Each byte is widened before the shift because a top byte of
// 0x80 or more, shifted by 24, would not fit a signed int.
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint16_t U16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// Reads exactly `size` bytes at `offset`; false when fewer are there.
bool ReadExactly(Halvorn::File::StreamRecord* stream, void* buffer, uint32_t size, uint64_t offset) {
  return Halvorn::File::ReadAt(stream, buffer, offset, size);
}

std::string Hex(uint64_t value) {
  std::ostringstream out;
  out << "0x" << std::hex << value;
  return out.str();
}

}  // namespace

// Clearing first lets one reader be used for several files. The stream is closed here alone, so
// the functions below may return at any point without closing it.
bool PeCertificateReader::Read(const std::string& file_name) {
  entries_.clear();
  Halvorn::File::StreamRecord* stream = nullptr;
  if (!Halvorn::File::Open(file_name.c_str(),
                           Halvorn::File::kOpenRead | Halvorn::File::kOpenShareRead | Halvorn::File::kOpenExisting,
                           &stream)) {
    log_ << "Failed to open file for read. file=" << file_name << ", error=" << Halvorn::File::GetWin32Error() << "\n";
    return false;
  }
  const bool read = ReadStream(stream);
  Halvorn::File::Close(stream);
  return read;
}

bool PeCertificateReader::ReadStream(Halvorn::File::StreamRecord* stream) {
  const Halvorn::File::FileInfo* info = Halvorn::File::GetFileInfo(stream);
  // Missing file information counts as size 0, which fails both size checks below and ends in the
  // DOS header message.
  const uint64_t file_size = info ? info->size : 0;
  unsigned char dos[kDosHeaderSize];
  const bool whole = file_size >= kDosHeaderSize && ReadExactly(stream, dos, sizeof dos, 0);
  if (whole && dos[0] == 'M' && dos[1] == 'Z') return ReadPortableExecutable(stream, file_size);
  // The ELF check needs just four bytes, so it reads again by itself and also works for a file
  // shorter than a DOS header.
  if (file_size >= 4 && ReadExactly(stream, dos, 4, 0) &&
      std::memcmp(dos,
                  "\x7f"
                  "ELF",
                  4) == 0) {
    return ReadTrailerTable(stream->handle);
  }
  log_ << "Failed to read DOS header in file\n";
  return false;
}

bool PeCertificateReader::ReadPortableExecutable(Halvorn::File::StreamRecord* stream, uint64_t file_size) {
  unsigned char dos[kDosHeaderSize];
  ReadExactly(stream, dos, sizeof dos, 0);
  const uint64_t nt_position = U32(dos + kNtHeaderOffsetField);
  unsigned char nt[kNtHeadersSize];
  // The position comes from the file and may lie far past its end; the exact read then fails,
  // which serves as the bounds check.
  if (!ReadExactly(stream, nt, sizeof nt, nt_position)) {
    log_ << "Failed to read NT header from file\n";
    return false;
  }
  const uint32_t signature = U32(nt);
  if (signature != kNtSignature) {
    log_ << "Header signature doesn't match expected value (expected: 0x4550, got: " << Hex(signature) << ")\n";
    return false;
  }
  // Unlike the other directories, this one holds a file position, not a memory address. Both
  // fields are widened to 64 bits so that the sums in ReadEntries cannot wrap.
  const uint64_t table_position = U32(nt + kSecurityDirectoryOffset);
  const uint64_t table_size = U32(nt + kSecurityDirectoryOffset + 4);
  if (table_position == 0 || table_size == 0) {
    log_ << "File does not contain any certificates\n";
    return false;
  }
  return ReadEntries(stream, file_size, table_position, table_size);
}

bool PeCertificateReader::ReadEntries(Halvorn::File::StreamRecord* stream, uint64_t file_size, uint64_t position,
                                      uint64_t size) {
  uint64_t consumed = 0;
  while (consumed < size) {
    const uint64_t at = position + consumed;
    unsigned char header[kEntryHeaderSize];
    if (!ReadExactly(stream, header, sizeof header, at)) {
      log_ << "Failed to read certificate header from file\n";
      break;
    }
    const uint32_t length = U32(header);
    // The logged offset is the entry's place in the table less the 8 header bytes, so the first
    // entry reports -8 and one that follows 4104 bytes reports 4096. It has to be signed.
    const int64_t offset = static_cast<int64_t>(consumed) - static_cast<int64_t>(kEntryHeaderSize);
    // A smaller length would wrap data_length below zero, and a length of 0 would never move the
    // loop forward.
    if (length < kEntryHeaderSize) {
      log_ << kModifiedText << "offset=" << offset << ", expected header size=" << kEntryHeaderSize
           << ", parsed header size=" << length << "\n";
      break;
    }
    // The loop condition keeps consumed below size, so the subtraction cannot wrap; passing this
    // check keeps consumed from ever going beyond size.
    if (length > size - consumed) {
      log_ << kModifiedText << "offset=" << offset << ", entry length=" << length << " exceeds the "
           << (size - consumed) << " bytes left in the table\n";
      break;
    }
    CertificateEntry entry;
    entry.position = at;
    entry.data_length = length - kEntryHeaderSize;
    entry.revision = U16(header + 4);
    entry.type = U16(header + 6);
    // The file must hold the data before anything is allocated for it.
    if (at + length > file_size) {
      log_ << "Failed to read certificate data from file at offset " << Hex(at + kEntryHeaderSize) << "\n";
      break;
    }
    entry.data.resize(entry.data_length);
    if (entry.data_length > 0 && !ReadExactly(stream, entry.data.data(), entry.data_length, at + kEntryHeaderSize)) {
      log_ << "Failed to read certificate data from file at offset " << Hex(at + kEntryHeaderSize) << "\n";
      break;
    }
    entries_.push_back(std::move(entry));
    // The next header is expected right after this entry, with no rounding: 37 data bytes move it
    // by 45.
    consumed += length;
  }
  return !entries_.empty();
}

bool PeCertificateReader::ReadTrailerTable(int fd) {
  const platform::signature::Table table = platform::signature::ReadTable(fd);
  switch (table.state) {
    case platform::signature::TableState::kAbsent:
      log_ << "File does not contain any certificates\n";
      return false;
    case platform::signature::TableState::kUnreadable:
      log_ << "Failed to read certificate header from file\n";
      return false;
    // Damage is logged but does not return, so the entries found before it are still copied below.
    case platform::signature::TableState::kDamaged:
      log_ << kModifiedText << "table position=" << table.position << "\n";
      break;
    case platform::signature::TableState::kPresent:
      break;
  }
  for (const platform::signature::Entry& e : table.entries) {
    CertificateEntry entry;
    entry.position = e.position;
    entry.data_length = static_cast<uint32_t>(e.data.size());
    entry.revision = e.revision;
    entry.type = e.type;
    entry.data = e.data;
    entries_.push_back(std::move(entry));
  }
  // Limited to an intact table, because a damaged one has already logged its reason.
  if (entries_.empty() && table.state == platform::signature::TableState::kPresent) {
    log_ << "File does not contain any certificates\n";
  }
  return !entries_.empty();
}

// The pointer leads into the reader's own list and is no longer valid after the next Read or once
// the reader is gone.
const CertificateEntry* PeCertificateReader::Find(uint16_t type) const {
  for (const CertificateEntry& entry : entries_) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

std::string StampText(const PeCertificateReader& reader) {
  const CertificateEntry* stamp = reader.Find(kCertificateTypeStamp);
  // Building the string from c_str() is what cuts the data at its first zero byte; copying the
  // data directly would keep the padding.
  return stamp == nullptr ? std::string() : std::string(stamp->data.c_str());
}

std::string ReadStampText(const std::string& file_name, std::ostream& log) {
  PeCertificateReader reader(log);
  return reader.Read(file_name) ? StampText(reader) : std::string();
}

std::string ReadSignatureEmbeddedText() {
  char program[260];
  if (!Halvorn::System::GetModulePath(program, sizeof program)) return std::string();
  // The reasons are collected so that they can go into one log line, with the final line break
  // removed. When the read succeeds they are discarded, even if a later entry failed.
  std::ostringstream reasons;
  PeCertificateReader reader(reasons);
  if (!reader.Read(program)) {
    std::string reason = reasons.str();
    while (!reason.empty() && reason.back() == '\n') reason.pop_back();
    MainLog(1, "Failed to extract certificate information. reason=" + reason);
    return std::string();
  }
  return StampText(reader);
}

}  // namespace Wickstart
