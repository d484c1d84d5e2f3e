/*
 * Gives the tree its all-or-nothing files: bytes gather in a uniquely named temporary file, are
 * encrypted there if a key is set, and appear under the final name by one rename. Reads and writes
 * go through helpers that take explicit offsets, so the descriptor's own position plays no part
 * and a header can be patched after the data behind it. System call failures become exceptions
 * carrying the errno text. A temporary file that is not committed is deleted by its destructor,
 * also while an exception unwinds.
 */
#include "testing/content-network/tree_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace contentnetwork {

namespace {

// Reads errno for the message, so it has to follow the failing call or a line that sets errno on
// purpose.
[[noreturn]] void Fail(const std::string& what, const std::string& path) {
  throw std::runtime_error(what + " " + path + ": " + std::strerror(errno));
}

// "a/b" gives "a", "b" gives "." and "/b" gives an empty string, which MakeDirs accepts and
// TempName turns into a name in the root.
std::string Folder(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The process id separates programs writing to one folder, the atomic counter separates threads
// and files within one.
std::string TempName(const std::string& folder) {
  static std::atomic<unsigned> counter{0};
  return folder + "/.content-network." + std::to_string(getpid()) + "." + std::to_string(++counter) + ".tmp";
}

// pwrite may store fewer bytes than asked, so the loop moves on by what was written and repeats a
// call that a signal interrupted.
void WriteAll(int fd, const uint8_t* data, size_t size, uint64_t offset, const std::string& name) {
  while (size > 0) {
    const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot write", name);
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

void ReadAll(int fd, uint8_t* data, size_t size, uint64_t offset, const std::string& name) {
  while (size > 0) {
    const ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // End of file before size bytes is an error here, but pread leaves errno alone then, so one
      // is set for the message.
      if (n == 0) errno = EIO;
      Fail("cannot read", name);
    }
    data += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
}

}  // namespace

void MakeDirs(const std::string& path) {
  if (path.empty()) return;
  std::string prefix;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips a leading slash: "/a/b" makes "/a", then "/a/b".
    pos = path.find('/', pos + 1);
    prefix = path.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) Fail("cannot make the folder", prefix);
  }
  // mkdir also reports EEXIST when a plain file has the name, so the result is checked to be a
  // folder.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    Fail("cannot make the folder", path);
  }
}

Bytes ReadWholeFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) Fail("cannot open", path);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    Fail("cannot read", path);
  }
  // The size is read once: a file that shrinks meanwhile makes ReadAll throw, and bytes added
  // later are not read.
  Bytes out(static_cast<size_t>(st.st_size));
  try {
    ReadAll(fd, out.data(), out.size(), 0, path);
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
  return out;
}

void WriteFileAtomic(const std::string& path, const Bytes& data) {
  MakeDirs(Folder(path));
  TempFile f(Folder(path));
  f.Append(data.data(), data.size());
  f.Commit(path, Sealer{}, {});
}

void WriteFileAtomic(const std::string& path, const std::string& text) {
  WriteFileAtomic(path, Bytes(text.begin(), text.end()));
}

// With a key set, objectKey needs at least 8 bytes. The offset lets a file be sealed in pieces
// with the result of one pass, and since this is an XOR, a second call with the same arguments
// restores the data.
void Sealer::Apply(Bytes& data, const Bytes& objectKey, uint64_t offset) const {
  if (key.empty() || data.empty()) return;
  framewriter::Salsa20Xor(key.data(), key.size(), objectKey.data() + objectKey.size() - 8, offset, data.data(),
                          data.size());
}

void Sealer::ApplyToFile(const std::string& path, const Bytes& objectKey) const {
  if (key.empty()) return;
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) Fail("cannot open", path);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    close(fd);
    Fail("cannot read", path);
  }
  Bytes chunk;
  try {
    // Works in place in pieces of up to 1 MiB; a file of 2.5 MiB takes three, the last of half a
    // MiB. A failure midway leaves the file partly sealed, which is why Commit runs this before
    // the rename.
    for (uint64_t at = 0; at < static_cast<uint64_t>(st.st_size);) {
      chunk.resize(static_cast<size_t>(std::min<uint64_t>(1 << 20, static_cast<uint64_t>(st.st_size) - at)));
      ReadAll(fd, chunk.data(), chunk.size(), at, path);
      Apply(chunk, objectKey, at);
      WriteAll(fd, chunk.data(), chunk.size(), at, path);
      at += chunk.size();
    }
  } catch (...) {
    close(fd);
    throw;
  }
  close(fd);
}

TempFile::TempFile(const std::string& folder) : name_(TempName(folder)) {
  fd_ = open(name_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) Fail("cannot create", name_);
}

TempFile::~TempFile() {
  if (fd_ >= 0) close(fd_);
  if (!name_.empty()) unlink(name_.c_str());
}

void TempFile::Append(const uint8_t* data, size_t size) {
  WriteAll(fd_, data, size, size_, name_);
  size_ += size;
}

void TempFile::WriteAt(uint64_t offset, const uint8_t* data, size_t size) {
  // Only bytes already appended can be replaced, so size_ and the place of the next Append stay as
  // they are.
  if (offset + size > size_) throw std::logic_error("write past the end of " + name_);
  WriteAll(fd_, data, size, offset, name_);
}

void TempFile::Truncate(uint64_t size) {
  if (ftruncate(fd_, static_cast<off_t>(size)) != 0) Fail("cannot truncate", name_);
  size_ = size;
}

void TempFile::Commit(const std::string& path, const Sealer& sealer, const Bytes& objectKey) {
  // Closing first brings out late write errors while the target is still untouched. fd_ becomes -1
  // on both paths so that the destructor does not close the number again, when it may belong to
  // another file.
  if (close(fd_) != 0) {
    fd_ = -1;
    Fail("cannot write", name_);
  }
  fd_ = -1;
  sealer.ApplyToFile(name_, objectKey);
  MakeDirs(Folder(path));
  if (rename(name_.c_str(), path.c_str()) != 0) Fail("cannot rename " + name_ + " to", path);
  // An empty name tells the destructor that there is no temporary file left to delete.
  name_.clear();
}

}  // namespace contentnetwork
