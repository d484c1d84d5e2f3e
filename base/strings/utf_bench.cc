// UTF-8 -> UTF-16 of 100 MB of mixed text: Utf8ToUtf16 beside the iconv command and iconv(3)
// on the same text.
#include <benchmark/benchmark.h>
#include <iconv.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/strings/utf.h"

namespace {

constexpr size_t kTextBytes = 100u * 1000 * 1000;

// Mostly ASCII with Latin-1, CJK and emoji runs, as file names and texts mix them.
const std::string& Text() {
  static const std::string text = [] {
    const char* pieces[] = {"The quick brown fox ",
                            "jumps over the lazy dog. ",
                            "caf\xC3\xA9 ",
                            "na\xC3\xAFve r\xC3\xA9sum\xC3\xA9 ",
                            "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E ",
                            "\xE2\x82\xAC"
                            "100 ",
                            "\xF0\x9F\x98\x80\xF0\x9F\x8E\xAE ",
                            "Tessaline/Apps/",
                            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ",
                            "0123456789\n"};
    std::mt19937 rng(7);
    std::string s;
    s.reserve(kTextBytes + 64);
    while (s.size() < kTextBytes) s += pieces[rng() % (sizeof(pieces) / sizeof(pieces[0]))];
    return s;
  }();
  return text;
}

std::string TextFile() {
  static const std::string path = [] {
    char tmpl[] = "/tmp/utf-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    const std::string& t = Text();
    size_t done = 0;
    while (done < t.size()) {
      ssize_t n = write(fd, t.data() + done, t.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(fd);
    std::atexit([] { std::remove(TextFile().c_str()); });
    return std::string(tmpl);
  }();
  return path;
}

void BM_Utf8ToUtf16(benchmark::State& state) {
  const std::string& text = Text();
  std::vector<char16_t> out(text.size() + 1);
  for (auto _ : state) {
    int r = Halvorn::String::Utf8ToUtf16(out.data(), out.size(), text.c_str());
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Utf8ToUtf16)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reference: libc's iconv(3) in this process, same text in memory.
void BM_Iconv3Reference(benchmark::State& state) {
  const std::string& text = Text();
  std::vector<char> out(text.size() * 2 + 16);
  iconv_t cd = iconv_open("UTF-16LE", "UTF-8");
  for (auto _ : state) {
    char* in = const_cast<char*>(text.data());
    size_t in_left = text.size();
    char* o = out.data();
    size_t out_left = out.size();
    iconv(cd, &in, &in_left, &o, &out_left);
    benchmark::DoNotOptimize(o);
  }
  iconv_close(cd);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Iconv3Reference)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Reference: the iconv command over the same text in a file (in the page cache), output
// discarded; the time includes its start-up.
void BM_IconvCommandReference(benchmark::State& state) {
  std::string command = "iconv -f UTF-8 -t UTF-16LE " + TextFile() + " >/dev/null";
  if (std::system(command.c_str()) != 0) {  // warm the cache, check the tool
    state.SkipWithError("iconv command failed");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    int rc = std::system(command.c_str());
    auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(rc);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Text().size()));
}
BENCHMARK(BM_IconvCommandReference)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
