// Sinks of the program log. The sink list (log.h) calls Log for every record under its
// lock; a sink writes at once (the base Log calls Write) or hands the record to a worker.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "base/log/log.h"
#include "base/queue/thread_safe_queue.h"

namespace tsln::log {

class Sink {
 public:
  virtual ~Sink() = default;
  // Writes one record now.
  virtual void Write(const Entry& entry) = 0;
  // Starts / stops any worker; the base has none.
  virtual void Start() {}
  virtual void Stop() {}
  // Pushes out buffered output.
  virtual void Flush() {}
  // Accepts one record from the dispatcher; the base writes it at once.
  virtual void Log(const Entry& entry) { Write(entry); }
};

// Drops every record.
class NullSink : public Sink {
 public:
  void Write(const Entry&) override {}
};

// Writes records on a worker thread of its own, in the order they were logged. Start, Stop,
// Flush and Log must not run at the same time (the sink list's lock serialises them); Write
// runs on the worker only.
class ThreadedSink : public Sink {
 public:
  ~ThreadedSink() override;
  void Start() override;
  // Writes every record logged before, then ends the worker.
  void Stop() override;
  // Writes every record logged before, on a fresh worker that goes on afterwards.
  void Flush() override;
  // Queues a copy of the record; dropped while no worker runs.
  void Log(const Entry& entry) override;

 private:
  using Queue = Halvorn::Util::BlockingQueue<Entry*>;
  // Ends the worker after it has written everything queued; installs `next` as the queue.
  void StopWorker(Queue* next);
  void RunWorker(Queue* queue);

  std::atomic<Queue*> queue_{nullptr};
  std::thread worker_;
};

// Formats each record as one line to an output stream, then a line feed and a stream flush.
class StreamSink : public ThreadedSink {
 public:
  explicit StreamSink(std::ostream* out) : out_(out) {}
  ~StreamSink() override;
  void Write(const Entry& entry) override;
  void Flush() override;

 private:
  std::ostream* out_;  // not owned
};

// A log file written synchronously: each record is one line, flushed to the file at once.
class FileSink : public Sink {
 public:
  // Creates `path`, which must not exist yet; an existing file is never opened (and so never
  // truncated). When the file cannot be created, the sink drops every record.
  explicit FileSink(const std::string& path);
  ~FileSink() override;

  bool IsOpen() const { return file_ != nullptr; }
  // The error of the failed creation (an errno value), 0 when open.
  int open_error() const { return open_error_; }

  void Write(const Entry& entry) override { inner_->Write(entry); }
  void Flush() override { inner_->Flush(); }

 private:
  std::unique_ptr<std::ostream> file_;
  std::unique_ptr<Sink> inner_;
  int open_error_ = 0;
};

}  // namespace tsln::log
