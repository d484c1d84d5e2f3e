/*
 * Makes and removes temporary folders, and reads, writes and digests whole files through stdio.
 * The digest of a random file is computed from the same buffer that is written, so a caller gets
 * it without reading the file back. The writers create missing parent folders and throw on
 * failure; ReadFile returns an empty string for a file it cannot open.
 */
#include "testing/net-bench/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

namespace netbench {

namespace {

// One digest in progress: any number of Update calls, then Hex once, since Hex finalises the
// context.
struct Md5 {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Md5() { EVP_DigestInit_ex(ctx, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx); }
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx, p, n); }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, d, &n);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < n; ++i) {
      // High half first: the byte 0xd4 becomes 'd' (13), then '4'.
      out += digits[d[i] >> 4];
      out += digits[d[i] & 15];
    }
    return out;
  }
};

void MakeParent(const std::string& path) {
  std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (!parent.empty()) std::filesystem::create_directories(parent);
}

}  // namespace

TempDir::TempDir(const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    const char* t = std::getenv("TMPDIR");
    root = t && *t ? t : "/tmp";
  }
  std::string pattern = root + "/net-bench-XXXXXX";
  // mkdtemp replaces the six X's in place, so pattern holds the real folder name afterwards.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("net-bench: cannot make a folder in " + root);
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string Md5Hex(std::string_view data) {
  Md5 m;
  m.Update(data.data(), data.size());
  return m.Hex();
}

std::string Md5OfFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) throw std::runtime_error("net-bench: cannot read " + path);
  Md5 m;
  std::vector<char> buf(1 << 20);
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), f.get())) > 0) m.Update(buf.data(), n);
  return m.Hex();
}

std::string WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed) {
  MakeParent(path);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!f) throw std::runtime_error("net-bench: cannot write " + path);
  std::mt19937_64 rng(seed);
  std::vector<uint64_t> block(1 << 17);  // 1 MiB
  Md5 m;
  // A size of 3 MiB + 5 takes three full blocks and then 5 bytes of a fourth. Size 0 skips the
  // loop and leaves an empty file with the digest of no data.
  for (uint64_t done = 0; done < size;) {
    for (uint64_t& v : block) v = rng();
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - done, block.size() * sizeof(uint64_t)));
    m.Update(block.data(), n);
    if (std::fwrite(block.data(), 1, n, f.get()) != n) throw std::runtime_error("net-bench: cannot write " + path);
    done += n;
  }
  // The deleter drops fclose's result, so buffered write errors have to be caught by this flush.
  if (std::fflush(f.get()) != 0) throw std::runtime_error("net-bench: cannot write " + path);
  return m.Hex();
}

void WriteFile(const std::string& path, std::string_view data) {
  MakeParent(path);
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "wb"), std::fclose);
  // The order matters: a null file stops the test before fwrite. Empty data passes, as fwrite then
  // returns 0, the expected count.
  if (!f || std::fwrite(data.data(), 1, data.size(), f.get()) != data.size() || std::fflush(f.get()) != 0)
    throw std::runtime_error("net-bench: cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  // A missing file reads as empty, which lets the nginx code poll for files that do not exist yet.
  if (!f) return "";
  std::string out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  return out;
}

}  // namespace netbench
