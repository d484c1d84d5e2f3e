// Partial files opened over arbitrary stored metadata. Byte 0 picks the form (even: the
// one-file form, the rest of the input is the whole data file; odd: the split form, the rest is
// the ".meta" and the data file holds the file's bytes), bytes 1-2 give the file's size
// (little-endian) and byte 3 its tag. Whatever was stored, an opened file must have a chunk
// size of a power of two up to 16 KiB and answer every range question within its bitfield;
// reads of present ranges, writes and the close must not fault.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "archive/partial/partial_file.h"
#include "archive/partial/split_partial_file.h"
#include "archive/partial/storage_clock.h"

namespace {

std::string Folder() {
  static const std::string folder = [] {
    static char tmpl[] = "/dev/shm/partial-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    std::atexit([] { rmdir(tmpl); });  // each input removes its files
    Halvorn::Storage::StorageClock clock;
    clock.sleep = [](uint32_t) {};  // the open's retries cost nothing here
    Halvorn::Storage::SetStorageClockForTesting(&clock);
    return std::string(tmpl);
  }();
  return folder;
}

void Put(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) std::abort();
  if (size) std::fwrite(data, 1, size, f);
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace Halvorn::Storage;
  if (size < 4) return 0;
  const bool split = data[0] & 1;
  const uint64_t fileSize = data[1] | static_cast<uint64_t>(data[2]) << 8;
  const int32_t tag = static_cast<int8_t>(data[3]);
  const std::string path = Folder() + "/file";
  if (split) {
    std::string zeros(fileSize, 'z');
    Put(path, reinterpret_cast<const uint8_t*>(zeros.data()), zeros.size());
    Put(path + ".meta", data + 4, size - 4);
  } else {
    Put(path, data + 4, size - 4);
  }
  std::unique_ptr<PartialFileBase> f(
      split ? static_cast<PartialFileBase*>(OpenSplitPartialFile(nullptr, path.c_str(), fileSize, tag, nullptr))
            : OpenPartialFile(nullptr, path.c_str(), fileSize, tag, nullptr));
  if (f) {
    const int32_t c = f->GetChunkSize();
    if (!IsValidChunkSize(static_cast<uint64_t>(c)) || f->Chunks() != static_cast<int32_t>(ChunkCount(fileSize, c))) {
      std::abort();
    }
    if (f->GetPresentBytes() > f->Chunks() * static_cast<uint64_t>(c)) std::abort();
    for (uint64_t at = 0; at < fileSize; at += 997) {
      MissingRange run;
      f->FindMissingRun(at, fileSize - at, &run);
      if (run.count && run.offset + run.length > fileSize) std::abort();
      uint8_t buffer[997];
      const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(sizeof buffer, fileSize - at));
      if (f->IsRangePresent(at, n) && !f->Read(buffer, at, n)) std::abort();
    }
    if (fileSize > 0) {
      std::string chunk(std::min<uint64_t>(fileSize, static_cast<uint64_t>(c)), 'w');
      f->WriteChunks(chunk.data(), 0, static_cast<uint32_t>(chunk.size()));
    }
    f->Close();
  }
  f.reset();
  unlink(path.c_str());
  unlink((path + ".meta").c_str());
  unlink((path + ".lock").c_str());
  return 0;
}
