// Streamed reads through the streaming file system:
// - a 1 GiB file whose chunks are all present, read through the driver in 1 MiB reads, beside
//   `cat` of the same data file to /dev/null (both from the page cache, in /dev/shm); target
//   at least 0.9 of cat's throughput;
// - 1 MiB fetches at the end of a 64 GiB file (sparse) with every chunk present but the first
//   (so the complete flag is off and the bitfield is asked), and at its start, beside one scan
//   of the whole 4-million-bit field: a fetch asks only the bits of its own range, so both cost
//   the same and less than the scan.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/manifest/manifest_loader.h"
#include "archive/partial/bitfield.h"
#include "archive/partial/partial_file.h"
#include "archive/storage/storage_unit.h"
#include "archive/streaming/streaming_file_system.h"
#include "base/file/file.h"

namespace {

namespace File = Halvorn::File;
namespace Storage = Halvorn::Storage;

constexpr uint64_t kBig = 1ull << 30;
constexpr uint64_t kHuge = 64ull << 30;
constexpr uint32_t kRead = 1 << 20;
constexpr uint64_t kChunk = 16384;

std::string g_folder;
double g_ours = 0, g_cat = 0;                                        // best bytes per second
double g_fetchNs = 1e300, g_fetchStartNs = 1e300, g_scanNs = 1e300;  // best nanoseconds

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Fail(const char* what) {
  std::fprintf(stderr, "streaming_bench: %s\n", what);
  std::exit(1);
}

// root/big.bin: 1 GiB of data, present in full (a finished data file; the first open adds the
// bitfield and trailer).
void MakeBigFile() {
  const std::string root = g_folder + "/root";
  ::mkdir(root.c_str(), 0755);
  const int fd = ::open((root + "/big.bin").c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) Fail("cannot create the 1 GiB file");
  std::vector<uint8_t> block(kRead);
  std::mt19937 rng(1);
  for (auto& b : block) b = static_cast<uint8_t>(rng());
  for (uint64_t at = 0; at < kBig; at += kRead) {
    block[0] = static_cast<uint8_t>(at >> 20);
    if (::pwrite(fd, block.data(), kRead, static_cast<off_t>(at)) != kRead) Fail("write");
  }
  ::close(fd);
  const std::string manifest = "server=none\r\n\tlocation=file://" + g_folder +
                               "/cdn/\r\nfile=big.bin\r\n\tremotepath=big.bin\r\n\tsize=" + std::to_string(kBig) +
                               "\r\n";
  Halvorn::Streaming::InstallStreamingFileSystem();
  Halvorn::Streaming::StreamingOptions::SetActive(true);
  Halvorn::Streaming::ManifestLoadOptions options;
  options.localRoot = root;
  std::string error;
  if (!Halvorn::Streaming::LoadManifestText(*Halvorn::Streaming::GetManifestInfo(), manifest, options, &error)) {
    Fail(error.c_str());
  }
}

void BM_StreamedReadThroughTheDriver(benchmark::State& state) {
  const std::string path = g_folder + "/root/big.bin";
  std::vector<uint8_t> buffer(kRead);
  for (auto _ : state) {
    File::StreamRecord* s = nullptr;
    if (!File::Open(path.c_str(), File::kOpenRead | File::kOpenShareRead, &s)) Fail("open through the driver");
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < kBig; at += kRead) {
      if (!File::ReadAt(s, buffer.data(), at, kRead)) Fail("read through the driver");
      benchmark::DoNotOptimize(buffer.data());
    }
    g_ours = std::max(g_ours, kBig / Seconds(start));
    File::Close(s);
  }
}

void BM_CatToDevNull(benchmark::State& state) {
  const std::string command = "cat " + g_folder + "/root/big.bin > /dev/null";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) Fail("cat");
    g_cat = std::max(g_cat, kBig / Seconds(start));
  }
}

// huge.bin: 64 GiB, sparse, with a trailer whose bitfield has every chunk but the first.
Storage::PartialFile* MakeHugeFile() {
  const std::string path = g_folder + "/huge.bin";
  const uint64_t chunks = kHuge / kChunk, bytes = (chunks + 7) / 8;
  const int fd = ::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
  if (fd < 0) Fail("cannot create the 64 GiB file");
  std::vector<uint8_t> bits(bytes, 0xFF);
  bits[0] = 0xFE;
  uint8_t trailer[24];
  const uint32_t words[2] = {0x33767470, 3};
  std::memcpy(trailer, words, 8);
  const int32_t tag = 1;
  std::memcpy(trailer + 8, &tag, 4);
  std::memcpy(trailer + 12, &kHuge, 8);
  const uint32_t chunk = kChunk;
  std::memcpy(trailer + 20, &chunk, 4);
  if (::pwrite(fd, bits.data(), bits.size(), static_cast<off_t>(kHuge)) != static_cast<ssize_t>(bits.size()) ||
      ::pwrite(fd, trailer, 24, static_cast<off_t>(kHuge + bytes)) != 24) {
    Fail("write the 64 GiB file's trailer");
  }
  ::close(fd);
  File::PreallocateRequest sparse;
  sparse.sparse = 1;
  Storage::PartialFile* f = Storage::OpenPartialFile(nullptr, path.c_str(), kHuge, 1, &sparse);
  if (!f || f->IsAllPresent() || !f->IsRangePresent(kChunk, kHuge - kChunk)) Fail("open the 64 GiB file");
  return f;
}

void BM_FetchAtTheEndOf64GiB(benchmark::State& state) {
  Halvorn::Lock::RefCountedPtr<Storage::StorageTracker> tracker(new Storage::StorageTracker);
  Storage::StorageUnit* unit = tracker->GetUnit(1);
  unit->ReplaceStorage(MakeHugeFile(), new Storage::CacheSource, nullptr, kHuge);
  std::vector<uint8_t> buffer(kRead);
  for (auto _ : state) {
    uint32_t n = kRead;
    const auto start = std::chrono::steady_clock::now();
    if (!unit->FetchData(kHuge - kRead, &n, buffer.data())) Fail("fetch at the end");
    g_fetchNs = std::min(g_fetchNs, Seconds(start) * 1e9);
    n = kRead;
    const auto second = std::chrono::steady_clock::now();
    if (!unit->FetchData(kChunk, &n, buffer.data())) Fail("fetch at the start");
    g_fetchStartNs = std::min(g_fetchStartNs, Seconds(second) * 1e9);
  }
  // The reference: one scan of the whole bitfield.
  Storage::Bitfield* b = Storage::GetLocalBitfieldFactory().Create(static_cast<int32_t>(kHuge / kChunk));
  Storage::Bits::SetRange(*b, 1, b->bitCount - 1);
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Storage::Bits::FindClear(*b, 1, b->bitCount));
    g_scanNs = std::min(g_scanNs, Seconds(start) * 1e9);
  }
  Storage::GetLocalBitfieldFactory().Destroy(b);
  unit->Release();
}

BENCHMARK(BM_CatToDevNull)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamedReadThroughTheDriver)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FetchAtTheEndOf64GiB)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/dev/shm/streaming-bench-XXXXXX";
  if (!mkdtemp(tmpl)) Fail("no folder in /dev/shm");
  g_folder = tmpl;
  MakeBigFile();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Halvorn::Streaming::ShutdownStreaming();
  std::system(("rm -rf " + g_folder).c_str());
  std::printf(
      "streamed read of a 1 GiB fully present file, 1 MiB reads through the driver: %.0f MB/s; "
      "cat to /dev/null %.0f MB/s; ratio %.3f (target >= 0.9)\n",
      g_ours / 1e6, g_cat / 1e6, g_cat > 0 ? g_ours / g_cat : 0.0);
  std::printf(
      "1 MiB fetch from a 64 GiB present file (complete flag off): at its end %.1f us, at its start %.1f us; "
      "one scan of the whole 4M-bit field: %.1f us\n",
      g_fetchNs / 1e3, g_fetchStartNs / 1e3, g_scanNs / 1e3);
  return 0;
}
