// Test helpers of the storage parts: a fake clock for the lock staleness, the flush throttle and
// the open retries; a sandbox folder per test; sample data; and a child process driven over
// pipes (the other process of the lock tests).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "archive/partial/storage_clock.h"
#include "platform/process/sandbox_test_util.h"
#include "testing/archive-fixtures/partial_writer.h"

extern char** environ;

namespace storagetest {

using archivefixtures::Bytes;
using archivefixtures::PartialImage;

// The partial files' chunk size.
inline constexpr uint64_t C = 16384;

// The storage clock with a wall-clock offset, a monotonic clock that moves only when told, and
// sleeps that are recorded instead of slept.
class FakeClock {
 public:
  FakeClock() {
    Instance() = this;
    Halvorn::Storage::StorageClock c;
    c.now = [] { return Halvorn::Time::Now() + Instance()->offset_.load(); };
    c.monotonicMilliseconds = [] { return Instance()->monotonic_.load(); };
    c.sleep = [](uint32_t ms) { Instance()->Slept(ms); };
    Halvorn::Storage::SetStorageClockForTesting(&c);
  }
  ~FakeClock() {
    Halvorn::Storage::SetStorageClockForTesting(nullptr);
    Instance() = nullptr;
  }
  FakeClock(const FakeClock&) = delete;
  FakeClock& operator=(const FakeClock&) = delete;

  // The wall clock runs this many seconds ahead of the real one.
  void SetWallOffsetSeconds(int64_t seconds) { offset_.store(seconds * 1'000'000'000); }
  void AdvanceMonotonic(uint64_t ms) { monotonic_.fetch_add(ms); }
  std::vector<uint32_t> sleeps() {
    std::lock_guard<std::mutex> guard(lock_);
    return sleeps_;
  }
  // Called at each recorded sleep (with the number of sleeps so far).
  void OnSleep(void (*hook)(size_t count, void* user), void* user) {
    hook_ = hook;
    user_ = user;
  }

 private:
  static FakeClock*& Instance() {
    static FakeClock* instance = nullptr;
    return instance;
  }
  void Slept(uint32_t ms) {
    size_t n;
    {
      std::lock_guard<std::mutex> guard(lock_);
      sleeps_.push_back(ms);
      n = sleeps_.size();
    }
    if (hook_) hook_(n, user_);
  }

  std::atomic<int64_t> offset_{0};
  std::atomic<uint64_t> monotonic_{1'000'000};
  std::mutex lock_;
  std::vector<uint32_t> sleeps_;
  void (*hook_)(size_t, void*) = nullptr;
  void* user_ = nullptr;
};

inline Bytes Sample(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

inline Bytes ReadAll(const std::string& path) {
  Bytes b;
  archivefixtures::ReadWholeFile(path, &b);
  return b;
}

// The two forms of partial file, for tests run over both.
struct Form {
  const char* name;
  bool split;
};
inline void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }
inline auto BothForms() { return ::testing::Values(Form{"OnePart", false}, Form{"Split", true}); }
inline std::string FormName(const ::testing::TestParamInfo<Form>& info) { return info.param.name; }

// The present bits the metadata on disk holds (the one-file form's trailer and bitfield, or the
// ".meta"), read with the independent reader; empty when it is not valid.
inline std::vector<bool> StoredBits(const std::string& path, bool split, bool* valid = nullptr) {
  archivefixtures::PartialImage image;
  const bool ok = split ? archivefixtures::ReadMetaFile(ReadAll(path + ".meta"), &image)
                        : archivefixtures::ReadOnePartFile(ReadAll(path), &image);
  if (valid) *valid = ok;
  return ok ? image.present : std::vector<bool>();
}

// An image of S bytes with the given chunks present.
inline archivefixtures::PartialImage Image(uint64_t size, int32_t tag, std::vector<bool> present) {
  archivefixtures::PartialImage image;
  image.size = size;
  image.tag = tag;
  image.present = std::move(present);
  return image;
}

class StorageTest : public platform::testing_util::SandboxTest {
 protected:
  std::string P(const std::string& name) const { return dir_ + "/" + name; }
};

// A program started with pipes on its standard input and output, answering one line per line.
class Child {
 public:
  Child() = default;
  ~Child() { Kill(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool Start(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int rc = posix_spawn(&pid_, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  // Sends a command line and waits (generously) for the child's answer line.
  std::string Ask(const std::string& command) {
    const std::string line = command + "\n";
    if (::write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return "<write failed>";
    return ReadLine();
  }

  std::string ReadLine(int timeoutMs = 60000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      const size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return "<eof>";
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // SIGKILL and reap; the exit status (128 + signal for a killed child), -1 when none runs.
  int Kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    return Wait();
  }
  int Wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
    to_ = from_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buffer_;
};

// The zndtool program of the build tree.
inline std::string ZndTool() {
  const char* bin = std::getenv("CORVALE_BINARY_DIR");
  return std::string(bin ? bin : ".") + "/archive/tools/zndtool/zndtool";
}

}  // namespace storagetest
