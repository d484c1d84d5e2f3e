// The multiplexer's zlib stage on 4 KiB blocks of a mixed corpus (text, tables of numbers,
// sparse and zero-filled blocks, random bytes; 64 MiB) beside plain compress2 and uncompress at
// the same level, in the same run: throughputs, the overhead (target at most 10 %) and the
// heap allocations per block of ours (target 0), counted by this program's own malloc.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "archive/compression/zcomp.h"

// These are the C library's own entry points. The replacements below forward to them because
// calling malloc there would recurse. free is not replaced, and it can release these blocks
// because they come from the same heap.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {
// Initialized at compile time, so heap requests made before main find a valid counter. Only the
// difference between two readings is used, never the absolute value.
std::atomic<uint64_t> g_allocations{0};
}

// Every heap request of the process passes here (zlib's own allocations included).
extern "C" void* malloc(size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kBlock = 4096;
constexpr size_t kCorpus = size_t{64} << 20;

// The seed is constant and the standard fixes the sequence of mt19937, so each run measures the
// same bytes. Every block has one kind, drawn at random, and 64 MiB / 4096 gives exactly 16384
// blocks.
Bytes MakeCorpus() {
  Bytes out;
  out.reserve(kCorpus);
  std::mt19937 rng(7);
  static const char* const kWords[] = {"sector ", "member ", "archive ", "table ", "patch ", "stream ", "block "};
  while (out.size() < kCorpus) {
    Bytes block;
    switch (rng() % 5) {
      case 0:  // text
        while (block.size() < kBlock) {
          const char* w = kWords[rng() % 7];
          block.insert(block.end(), w, w + std::strlen(w));
        }
        break;
      case 1:  // a table of little-endian numbers
        for (uint32_t v = rng() % 1000; block.size() < kBlock; v += rng() % 16)
          for (int k = 0; k < 4; ++k) block.push_back(static_cast<uint8_t>(v >> (8 * k)));
        break;
      case 2:  // sparse
        block.assign(kBlock, 0);
        // Steps of 1 to 64 place a random byte, which may itself be zero, about every 32
        // positions.
        for (size_t i = 0; i < kBlock; i += 1 + rng() % 64) block[i] = static_cast<uint8_t>(rng());
        break;
      case 3:  // zeros
        block.assign(kBlock, 0);
        break;
      default:  // random
        for (size_t i = 0; i < kBlock; ++i) block.push_back(static_cast<uint8_t>(rng()));
        break;
    }
    // The text loop can overshoot by part of a word. Cutting back to 4096 keeps every block at a
    // multiple of kBlock, which the loops below use as its offset.
    block.resize(kBlock);
    out.insert(out.end(), block.begin(), block.end());
  }
  return out;
}

const Bytes& Corpus() {
  static const Bytes c = MakeCorpus();
  return c;
}

constexpr size_t kBlocks = kCorpus / kBlock;

struct Figures {
  double compress = 0, decompress = 0;  // best bytes per second
};
// The benchmarks fill these and main reads them afterwards. A benchmark left out by a command-line
// filter leaves its throughput at 0, and the allocations at -1.
Figures g_ours, g_plain;
double g_oursAllocations = -1;
size_t g_oursStored = 0, g_plainStored = 0;

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Ours: each block compressed with the list {zlib} (kept only when it saves two bytes, as the
// archive stores it) and decompressed into a block-sized buffer.
struct OurBlocks {
  Bytes stored = Bytes(kCorpus);
  std::vector<uint32_t> lengths = std::vector<uint32_t>(kBlocks);
};

void CompressOurs(OurBlocks& b) {
  const uint16_t list[] = {System_ZComp::ListEntry(System_ZComp::TYPE_ZLIB)};
  const Bytes& c = Corpus();
  for (size_t i = 0; i < kBlocks; ++i) {
    // Capacity in, block length out, so it is set again for each block. A 4096-byte slot is
    // enough, since a block that does not shrink is stored at its own length.
    uint32_t n = kBlock;
    uint8_t needs = 0;
    if (!System_ZComp::Compress(b.stored.data() + i * kBlock, &n, &needs, c.data() + i * kBlock, kBlock, 1, list))
      std::abort();
    b.lengths[i] = n;
  }
}

void DecompressOurs(const OurBlocks& b, Bytes& out) {
  for (size_t i = 0; i < kBlocks; ++i) {
    uint32_t n = kBlock;
    // A length of 4096 equals the capacity, so Decompress takes such a block as stored data. The
    // test of n catches a block that decodes to less than a full one.
    if (!System_ZComp::Decompress(out.data() + i * kBlock, &n, b.stored.data() + i * kBlock, b.lengths[i]) ||
        n != kBlock)
      std::abort();
  }
}

void BM_ZCompZlibStage(benchmark::State& state) {
  OurBlocks blocks;
  Bytes out(kCorpus);
  CompressOurs(blocks);  // warm-up: the thread's arena and the allocator chain are made here
  DecompressOurs(blocks, out);
  // The warm-up's requests fall before this reading. The difference covers one compression and one
  // decompression of every block, so the figure per block is for the pair.
  const uint64_t before = g_allocations.load();
  CompressOurs(blocks);
  DecompressOurs(blocks, out);
  g_oursAllocations = static_cast<double>(g_allocations.load() - before) / kBlocks;
  // The round trip is compared once, outside the timed loop, so the comparison does not enter the
  // throughput.
  if (out != Corpus()) std::abort();
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    CompressOurs(blocks);
    // The fastest pass is kept, which reduces the effect of interruptions by other processes.
    g_ours.compress = std::max(g_ours.compress, kCorpus / Seconds(start));
    start = std::chrono::steady_clock::now();
    DecompressOurs(blocks, out);
    g_ours.decompress = std::max(g_ours.decompress, kCorpus / Seconds(start));
  }
  g_oursStored = 0;
  for (uint32_t n : blocks.lengths) g_oursStored += n;
}

void BM_PlainCompress2Uncompress(benchmark::State& state) {
  const Bytes& c = Corpus();
  // compress2 may make random data longer than its input, so each slot here has the worst-case
  // size instead of 4096.
  const uLong bound = compressBound(kBlock);
  Bytes stored(kBlocks * bound);
  std::vector<uLongf> lengths(kBlocks);
  Bytes out(kCorpus);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kBlocks; ++i) {
      // compress2 reads the capacity from this element and overwrites it with the length, so the
      // bound must be restored in every iteration.
      lengths[i] = bound;
      if (compress2(stored.data() + i * bound, &lengths[i], c.data() + i * kBlock, kBlock, Z_DEFAULT_COMPRESSION) !=
          Z_OK)
        std::abort();
    }
    g_plain.compress = std::max(g_plain.compress, kCorpus / Seconds(start));
    start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < kBlocks; ++i) {
      uLongf n = kBlock;
      if (uncompress(out.data() + i * kBlock, &n, stored.data() + i * bound, lengths[i]) != Z_OK) std::abort();
    }
    g_plain.decompress = std::max(g_plain.decompress, kCorpus / Seconds(start));
  }
  if (out != c) std::abort();
  g_plainStored = 0;
  for (uLongf n : lengths) g_plainStored += n;
}

BENCHMARK(BM_PlainCompress2Uncompress)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZCompZlibStage)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Building the corpus here keeps its cost out of whichever benchmark runs first.
  Corpus();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Extra time relative to zlib, in percent: 110 MB/s plain and 100 MB/s ours give (1.1 - 1) * 100
  // = 10. A negative value means ours was faster, and 0 is also printed when ours has no figure.
  auto overhead = [](double ours, double plain) { return ours > 0 ? (plain / ours - 1) * 100 : 0.0; };
  std::printf("zlib stage, 4 KiB blocks of 64 MiB mixed data, default level:\n");
  std::printf("  compress:   System_ZComp %.0f MB/s, compress2 %.0f MB/s, overhead %.1f %% (target <= 10 %%)\n",
              g_ours.compress / 1e6, g_plain.compress / 1e6, overhead(g_ours.compress, g_plain.compress));
  std::printf("  decompress: System_ZComp %.0f MB/s, uncompress %.0f MB/s, overhead %.1f %% (target <= 10 %%)\n",
              g_ours.decompress / 1e6, g_plain.decompress / 1e6, overhead(g_ours.decompress, g_plain.decompress));
  std::printf("  stored: System_ZComp %zu bytes, compress2 %zu bytes; heap allocations per block: %.2f (target 0)\n",
              g_oursStored, g_plainStored, g_oursAllocations);
  return 0;
}
