#pragma once

// The certificate table of a program file: the code signature and, beside it, the download
// stamp. A Portable Executable is read as its headers lay it out (DOS header, NT headers, the
// security data directory); one of our own ELF executables carries the same table at its end,
// found through the trailer (platform/signature).
//
// The table is the part of a signed file that may change after signing, so every length in it
// is outside input: an entry must hold at least its 8-byte header and fit the table and the file.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace Halvorn::File {
struct StreamRecord;
}

namespace Wickstart {

inline constexpr uint16_t kCertificateTypeSignature = 2;
inline constexpr uint16_t kCertificateTypeStamp = 5;

struct CertificateEntry {
  uint64_t position = 0;     // file position of the entry's header
  uint32_t data_length = 0;  // length - 8
  uint16_t revision = 0;
  uint16_t type = 0;
  std::string data;
};

class PeCertificateReader {
 public:
  // Failures are written to `log`, one line each.
  explicit PeCertificateReader(std::ostream& log) : log_(log) {}

  // Reads the entries of the file (opened through the file layer for shared reading); true when
  // at least one entry was read. Reading stops at the first failure; the entries read before it
  // are kept.
  bool Read(const std::string& file_name);

  const std::vector<CertificateEntry>& entries() const { return entries_; }
  // The first entry of the type, or null.
  const CertificateEntry* Find(uint16_t type) const;

 private:
  bool ReadStream(Halvorn::File::StreamRecord* stream);
  bool ReadPortableExecutable(Halvorn::File::StreamRecord* stream, uint64_t file_size);
  bool ReadTrailerTable(int fd);
  bool ReadEntries(Halvorn::File::StreamRecord* stream, uint64_t file_size, uint64_t position, uint64_t size);

  std::ostream& log_;
  std::vector<CertificateEntry> entries_;
};

// The data of the reader's first type-5 entry up to its first zero byte; empty when there is none.
std::string StampText(const PeCertificateReader& reader);

// The download stamp of a file: the data of its first type-5 entry up to the first zero byte;
// empty when there is none. Failures go to `log`.
std::string ReadStampText(const std::string& file_name, std::ostream& log);

// The stamp of this program's own file; empty when there is none (logged at level 1 when the
// certificates cannot be read).
std::string ReadSignatureEmbeddedText();

}  // namespace Wickstart
