// Fuzz target: a whole archive image. Opens it (header checks), loads its tables both ways
// (classic, and packed when asked), builds the name list, and reads every listed member.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/format/archive_flags.h"
#include "archive/hash/lookup3.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/debug_text.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/open_archive.h"
#include "archive/zfile/zfile.h"
#include "base/file/file.h"

namespace {

// Damaged input produces debug text all the time, so it is dropped.
void Quiet(const char*) {}

void ReadMembers(uint64_t id) {
  // No reference is taken; the caller keeps the archive open until this returns.
  Zendra::Archive* a = Zendra::GetArchivePtr(false, id);
  if (!a || !Zendra::InitializeTables(a)) return;
  // The result is ignored, because even an incomplete list gives names to read.
  Zendra::AcquireListfile(a);
  std::vector<std::string> names;
  // The names are copied because releasing the list empties it.
  for (const Zendra::NameListEntry& n : a->nameList) names.push_back(n.name);
  Zendra::ReleaseListfile(a, true);
  std::vector<uint8_t> buffer(1 << 16);
  for (const std::string& name : names) {
    System_Zendra::ArchiveFileHandle h;
    if (!ZFileOpenFileEx(name.c_str(), id, Zendra::OPEN_SEARCH_ALL, &h)) continue;
    const uint64_t size = h.GetFileSize();
    // Start, middle and last byte: a size of 100 gives 0, 50 and 99. The test for zero keeps size
    // - 1 from wrapping.
    for (uint64_t at : {uint64_t{0}, size / 2, size > 0 ? size - 1 : 0}) {
      ZFileSetFilePointer(&h, static_cast<int64_t>(at));
      uint32_t done = 0;
      ZFileReadFile(&h, buffer.data(), static_cast<uint32_t>(buffer.size()), &done);
    }
    ZFileCloseFile(&h);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = [] {
    Zendra::SetDebugTextCapture(&Quiet);
    return memfd_create("archive", 0);
  }();
  static const std::string path = "/proc/self/fd/" + std::to_string(fd);
  // Truncating first removes the tail of a longer previous input.
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
  for (uint32_t flags : {0u, uint32_t{Zendra::ARCHIVE_PACKED_TABLES | Zendra::ARCHIVE_KEEP_CRC |
                                      Zendra::ARCHIVE_KEEP_MD5 | Zendra::ARCHIVE_KEEP_VERIFY}}) {
    Zendra::OpenArchiveOptions options;
    options.flags = flags;
    const uint64_t id = Zendra::OpenArchive(path.c_str(), options);
    // An image refused without flags is not tried again with them.
    if (!id) break;
    ReadMembers(id);
    Zendra::CloseArchive(id);
  }
  // Errors would otherwise carry over from one input to the next.
  Halvorn::File::ClearErrors();
  return 0;
}
