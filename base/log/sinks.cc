#include "base/log/sinks.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <streambuf>

namespace tsln::log {

// ---- ThreadedSink ----

ThreadedSink::~ThreadedSink() { Stop(); }

void ThreadedSink::Start() {
  if (queue_.load()) return;  // already running
  Queue* queue = new Queue;
  queue_.store(queue);
  worker_ = std::thread(&ThreadedSink::RunWorker, this, queue);
}

void ThreadedSink::Stop() {
  if (queue_.load()) StopWorker(nullptr);
}

void ThreadedSink::Flush() {
  if (!queue_.load()) return;
  Queue* next = new Queue;
  StopWorker(next);
  worker_ = std::thread(&ThreadedSink::RunWorker, this, next);
}

void ThreadedSink::StopWorker(Queue* next) {
  std::thread worker = std::move(worker_);
  Queue* old = queue_.exchange(next);
  old->Push(nullptr);  // the worker ends when it reaches this, after every earlier record
  worker.join();
  delete old;
}

void ThreadedSink::Log(const Entry& entry) {
  if (Queue* queue = queue_.load()) queue->Push(new Entry(entry));
}

void ThreadedSink::RunWorker(Queue* queue) {
  for (;;) {
    Entry* entry = nullptr;
    // The blocking pop may answer false with nothing popped (a wake-up left over from an
    // item taken without waiting): that is no reason to stop, only the null record is.
    if (!queue->Pop(entry)) continue;
    if (!entry) break;
    Write(*entry);
    delete entry;
  }
}

// ---- StreamSink ----

StreamSink::~StreamSink() {
  // Every queued record is written before this sink's part is gone: Write must not be
  // called on a sink that is half destroyed, so the worker is ended here, not restarted.
  ThreadedSink::Stop();
  out_->flush();
}

void StreamSink::Write(const Entry& entry) {
  FormatLine(*out_, entry);
  *out_ << '\n';
  out_->flush();
}

void StreamSink::Flush() {
  ThreadedSink::Flush();
  out_->flush();
}

// ---- FileSink ----

namespace {

// An output stream over a file descriptor: text collects in a buffer and goes to the file
// in one write at each flush, so each flushed line lands whole.
class FileBuf : public std::streambuf {
 public:
  explicit FileBuf(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof(buffer_)); }
  ~FileBuf() override {
    sync();
    ::close(fd_);
  }

 protected:
  int_type overflow(int_type c) override {
    if (WriteOut() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  int sync() override { return WriteOut(); }

 private:
  int WriteOut() {
    const char* p = pbase();
    size_t left = static_cast<size_t>(pptr() - pbase());
    int result = 0;
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        result = -1;  // the rest of the buffer is dropped; write errors are not reported
        break;
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    setp(buffer_, buffer_ + sizeof(buffer_));
    return result;
  }

  int fd_;
  char buffer_[8192];
};

class FileStream : public std::ostream {
 public:
  explicit FileStream(int fd) : std::ostream(nullptr), buf_(fd) { rdbuf(&buf_); }

 private:
  FileBuf buf_;
};

int CreateNew(const std::string& path) { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }

}  // namespace

FileSink::FileSink(const std::string& path) {
  int fd = CreateNew(path);
  // One more try, unless the name is taken (which another try cannot change).
  if (fd < 0 && errno != EEXIST) fd = CreateNew(path);
  if (fd >= 0) {
    auto stream = std::make_unique<FileStream>(fd);
    inner_ = std::make_unique<StreamSink>(stream.get());
    file_ = std::move(stream);
  } else {
    open_error_ = errno;
    inner_ = std::make_unique<NullSink>();
  }
}

FileSink::~FileSink() {
  inner_->Flush();
  inner_.reset();
  file_.reset();
}

}  // namespace tsln::log
