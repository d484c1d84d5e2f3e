// Frame decoding throughput beside the bare codecs doing the same work in the same run:
// - a 256 MiB frame of zlib blocks (64 KiB, level 6) decoded with its key and DECODE_VERIFY,
//   fed in 4096-byte chunks (as the update engine feeds it) and in 1 MiB chunks, beside a loop
//   of bare inflate per block plus the MD5 of each block's raw bytes;
// - a 256 MiB frame of LZ4 blocks (1 MiB frame blocks of linked 64 KiB LZ4 blocks) beside
//   liblz4's LZ4_decompress_safe_usingDict over the same LZ4 blocks plus the same MD5s.
// Both sides run back to back in every round. Prints the decoded throughput of both sides and
// their ratio (targets: zlib at least 0.9; LZ4, whose block decoder is our own, at least 0.5).
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "content/frames/decoder.h"
#include "content/frames/lz4_block.h"
#include "net/base/md5.h"
#include "testing/frame-writer/frame_writer.h"

namespace {

using framewriter::Bytes;

constexpr size_t kDataSize = size_t{256} << 20;

struct Corpus {
  Bytes data;
  framewriter::Frame frame;
  char mode;
};

// Log-like text with varying numbers: compresses about 4:1 with zlib.
Bytes MakeData() {
  Bytes out;
  out.reserve(kDataSize);
  std::mt19937 rng(1);
  static const char* const kWords[] = {"download ", "block ", "content ", "network ", "archive ",
                                       "install ",  "patch ", "frame ",   "index ",   "manifest "};
  char number[32];
  while (out.size() < kDataSize) {
    for (int i = 0; i < 8; ++i) {
      const char* w = kWords[rng() % 10];
      out.insert(out.end(), w, w + std::strlen(w));
    }
    const int n = std::snprintf(number, sizeof number, "%u\n", static_cast<unsigned>(rng() % 100000));
    out.insert(out.end(), number, number + n);
  }
  out.resize(kDataSize);
  return out;
}

const Bytes& Data() {
  static const Bytes data = MakeData();
  return data;
}

const Corpus& ZlibCorpus() {
  static const Corpus c = [] {
    Corpus c{Data(), {}, 'Z'};
    c.frame =
        framewriter::WriteFrame(framewriter::EvenBlocks('Z', 64 * 1024, kDataSize), true, c.data.data(), kDataSize);
    return c;
  }();
  return c;
}

const Corpus& Lz4Corpus() {
  static const Corpus c = [] {
    Corpus c{Data(), {}, '4'};
    c.frame =
        framewriter::WriteFrame(framewriter::EvenBlocks('4', 1024 * 1024, kDataSize), true, c.data.data(), kDataSize);
    return c;
  }();
  return c;
}

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Our decoder over a frame: keyed, verifying, input in chunks, output into a 64 KiB buffer.
double DecodeFrame(const Corpus& c, size_t chunk) {
  Bytes out(64 * 1024);
  {
    const auto start = std::chrono::steady_clock::now();
    quarn::Decoder* d = quarn::Decoder::CreateFrameDecoder(nullptr, 0);
    d->SetEKey(c.frame.ekey.data(), 16, c.frame.bytes.size(), c.data.size());
    size_t pos = 0;
    uint64_t produced = 0;
    uint8_t check = 0;
    for (;;) {
      const size_t n = std::min(chunk, c.frame.bytes.size() - pos);
      size_t used = n, made = out.size();
      const quarn::Result r =
          d->Decode(c.frame.bytes.data() + pos, &used, out.data(), &made,
                    quarn::DECODE_VERIFY | (pos + n == c.frame.bytes.size() ? quarn::DECODE_LAST : 0));
      if (r != quarn::E_SUCCESS) {
        std::fprintf(stderr, "decode failed\n");
        std::exit(1);
      }
      pos += used;
      produced += made;
      if (made) check ^= out[made - 1];
      if (used == 0 && made == 0) break;
    }
    quarn::Decoder::Release(d);
    benchmark::DoNotOptimize(check);
    if (produced != c.data.size()) std::exit(1);
    return Seconds(start);
  }
}

// The same blocks with zlib alone: inflate each block's payload, MD5 each block's raw bytes.
double BareZlib() {
  const Corpus& c = ZlibCorpus();
  Bytes out(64 * 1024);
  {
    const auto start = std::chrono::steady_clock::now();
    size_t pos = c.frame.headerSize;
    uint64_t produced = 0;
    uint8_t digest[16];
    tzl::MD5(digest, c.frame.bytes.data(), c.frame.headerSize);
    for (uint64_t raw : c.frame.rawSizes) {
      const uint8_t* block = c.frame.bytes.data() + pos;
      tzl::MD5(digest, block, raw);
      z_stream z{};
      inflateInit(&z);
      z.next_in = const_cast<Bytef*>(block + 1);
      z.avail_in = static_cast<uInt>(raw - 1);
      int zr;
      do {
        z.next_out = out.data();
        z.avail_out = static_cast<uInt>(out.size());
        zr = inflate(&z, Z_FINISH);
        produced += out.size() - z.avail_out;
      } while (zr == Z_OK || (zr == Z_BUF_ERROR && z.avail_out == 0));
      inflateEnd(&z);
      pos += raw;
    }
    benchmark::DoNotOptimize(digest);
    if (produced != c.data.size()) std::exit(1);
    return Seconds(start);
  }
}

// The LZ4 blocks of every frame block: where each starts and its compressed length, found
// once ahead of the timed runs (by decoding them) so that liblz4 gets the exact lengths it needs.
struct Lz4Block {
  size_t offset;
  int length;
  int size;
  bool first;  // first of its stream: no dictionary
};

const std::vector<Lz4Block>& Lz4Blocks() {
  static const std::vector<Lz4Block> blocks = [] {
    const Corpus& c = Lz4Corpus();
    std::vector<Lz4Block> out;
    size_t pos = c.frame.headerSize;
    for (uint64_t raw : c.frame.rawSizes) {
      const uint8_t* block = c.frame.bytes.data() + pos;
      uint64_t total = 0;
      for (int i = 2; i <= 9; ++i) total = total << 8 | block[i];  // after the mode and version bytes
      const size_t blockSize = size_t{1} << block[10];
      size_t in = pos + 11;
      std::vector<uint8_t> previous, decoded;
      for (uint64_t done = 0; done < total;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(blockSize, total - done));
        decoded.resize(want);
        const long n = quarn::Lz4DecodeBlock(c.frame.bytes.data() + in, pos + raw - in, decoded.data(), want,
                                             previous.data(), previous.size())
                           .consumed;
        if (n <= 0) std::abort();
        previous.swap(decoded);
        out.push_back(Lz4Block{in, static_cast<int>(n), static_cast<int>(want), done == 0});
        in += static_cast<size_t>(n);
        done += want;
      }
      pos += raw;
    }
    return out;
  }();
  return blocks;
}

// The same LZ4 blocks with liblz4 alone, the previous block as dictionary, plus the MD5 of
// every frame block's raw bytes.
double BareLz4() {
  const Corpus& c = Lz4Corpus();
  const std::vector<Lz4Block>& blocks = Lz4Blocks();
  Bytes buffers(2 * 65536);
  {
    const auto start = std::chrono::steady_clock::now();
    uint64_t produced = 0;
    uint8_t digest[16];
    tzl::MD5(digest, c.frame.bytes.data(), c.frame.headerSize);
    size_t pos = c.frame.headerSize;
    for (uint64_t raw : c.frame.rawSizes) {
      tzl::MD5(digest, c.frame.bytes.data() + pos, raw);
      pos += raw;
    }
    const char* dict = nullptr;
    int dictSize = 0;
    int current = 0;
    bool failed = false;
    for (const Lz4Block& b : blocks) {
      char* dst = reinterpret_cast<char*>(buffers.data()) + current * 65536;
      if (b.first) dictSize = 0;
      const int n = LZ4_decompress_safe_usingDict(reinterpret_cast<const char*>(c.frame.bytes.data() + b.offset), dst,
                                                  b.length, b.size, dict, dictSize);
      if (n != b.size) failed = true;
      produced += static_cast<uint64_t>(n);
      dict = dst;
      dictSize = n;
      current ^= 1;
    }
    benchmark::DoNotOptimize(digest);
    benchmark::DoNotOptimize(buffers.data());
    if (failed || produced != c.data.size()) std::exit(1);
    return Seconds(start);
  }
}

// Each round runs our decoder (4 KiB and 1 MiB chunks) and the bare codec back to back, so
// that both sides see the same machine load; the best round of each side counts.
void Compare(benchmark::State& state, const Corpus& c, double (*bare)(), double* best) {
  for (auto _ : state) {
    const double ours = DecodeFrame(c, 4096);
    const double big = DecodeFrame(c, 1 << 20);
    const double ref = bare();
    state.SetIterationTime(ours);
    best[0] = std::max(best[0], c.data.size() / ours);
    best[1] = std::max(best[1], c.data.size() / big);
    best[2] = std::max(best[2], c.data.size() / ref);
  }
  state.counters["decoder_MiB/s"] = best[0] / (1 << 20);
  state.counters["decoder_1MiB_chunks_MiB/s"] = best[1] / (1 << 20);
  state.counters["bare_MiB/s"] = best[2] / (1 << 20);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.data.size()));
}

double g_zlib[3] = {}, g_lz4[3] = {};

void BM_ZlibFrame_DecoderBesideBareInflateMd5(benchmark::State& s) { Compare(s, ZlibCorpus(), BareZlib, g_zlib); }
void BM_Lz4Frame_DecoderBesideBareLiblz4Md5(benchmark::State& s) { Compare(s, Lz4Corpus(), BareLz4, g_lz4); }

BENCHMARK(BM_ZlibFrame_DecoderBesideBareInflateMd5)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lz4Frame_DecoderBesideBareLiblz4Md5)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto mb = [](double v) { return v / (1 << 20); };
  if (g_zlib[0] > 0 && g_zlib[2] > 0) {
    std::printf(
        "zlib frame decode (4 KiB chunks) %.0f MiB/s, 1 MiB chunks %.0f MiB/s; bare inflate + MD5 %.0f MiB/s; "
        "ratio %.2f (target >= 0.90)\n",
        mb(g_zlib[0]), mb(g_zlib[1]), mb(g_zlib[2]), g_zlib[0] / g_zlib[2]);
  }
  if (g_lz4[0] > 0 && g_lz4[2] > 0) {
    std::printf(
        "LZ4 frame decode (4 KiB chunks) %.0f MiB/s, 1 MiB chunks %.0f MiB/s; bare liblz4 + MD5 %.0f MiB/s; "
        "ratio %.2f (target >= 0.50)\n",
        mb(g_lz4[0]), mb(g_lz4[1]), mb(g_lz4[2]), g_lz4[0] / g_lz4[2]);
  }
  return 0;
}
