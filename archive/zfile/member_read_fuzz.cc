// Fuzz target: one member's stored bytes with chosen entry flags, sector size and file size,
// read whole, in the middle and byte by byte at sector boundaries.
//
// Input: u32 entry flags, u8 sector shift (mod 4), u32 file size (at most 4 MiB), then the
// stored bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/common/little_endian.h"
#include "archive/format/archive_flags.h"
#include "archive/io/io_handlers.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/member_open.h"
#include "base/file/file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 9) return 0;
  static const int fd = memfd_create("member", 0);
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const uint32_t flags = Zendra::ReadLe32(data) | Zendra::MEMBER_EXISTS;
  const int shift = data[4] % 4;
  const uint32_t fileSize = std::min<uint32_t>(Zendra::ReadLe32(data + 5), 4u << 20);
  const uint8_t* stored = data + 9;
  const size_t storedSize = size - 9;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, stored, storedSize, 0) != static_cast<ssize_t>(storedSize)) return 0;

  auto* archive = new Zendra::Archive();
  archive->file = System_Zendra::OpenPlainFile(path.c_str(), 0);
  archive->archiveEnd = storedSize;
  archive->sectorSize = 512u << shift;
  archive->header.sectorShift = static_cast<uint16_t>(shift);
  archive->tablesLoaded = 1;
  archive->name = "fuzz.znd";
  if (!archive->file || !Zendra::PlaceArchive(archive)) {
    delete archive;
    return 0;
  }
  Zendra::MemberEntry entry;
  entry.storedSize = storedSize;
  entry.fileSize = fileSize;
  entry.flags = flags;
  {
    System_Zendra::ArchiveFileHandle h =
        Zendra::OpenMember("folder\\member.bin", archive, 0, entry, 0, flags & Zendra::OPEN_STANDALONE_REPAIR);
    if (h) {
      std::vector<uint8_t> buffer(fileSize + 1);
      uint32_t done = 0;
      h.Read(buffer.data(), 0, fileSize, &done);
      h.Read(buffer.data(), fileSize / 3, fileSize / 2, &done);
      for (uint64_t b = archive->sectorSize; b < fileSize && b < 64 * archive->sectorSize; b += archive->sectorSize) {
        h.Read(buffer.data(), b - 1, 2, &done);
      }
      uint64_t offset = 0;
      int32_t length = static_cast<int32_t>(fileSize / 4 + 1);
      h.MapSpan(&offset, &length, false);
    }
  }
  archive->Release();
  Halvorn::File::ClearErrors();
  return 0;
}
