// Temporary folders and files of random bytes with a known MD5 digest, for servers to serve
// and tests to check downloads against. The digest comes from OpenSSL, not from the code
// under test.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace netbench {

// A fresh folder under $TMPDIR (or /tmp; `base` overrides), removed with its contents at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// 32 lower-case hex digits.
std::string Md5Hex(std::string_view data);
std::string Md5OfFile(const std::string& path);

// Writes `size` pseudo-random bytes (a fixed function of `seed`) to `path`, creating missing
// folders; returns their MD5 digest. Throws std::runtime_error when the file cannot be written.
std::string WriteRandomFile(const std::string& path, uint64_t size, uint32_t seed = 1);
// Writes the text as the whole file (folders created); throws on failure.
void WriteFile(const std::string& path, std::string_view data);
std::string ReadFile(const std::string& path);

}  // namespace netbench
