/*
 * Drives the streaming library in two ways: Partial holds one partial file and obeys commands read
 * from standard input, and StreamGet copies a range of a streamed file to a local file. Partial
 * gives one answer per command, so another process can work in step with it. StreamGet sets the
 * source roots, installs the file system, turns streaming on and loads the manifest before it
 * opens the path, and closes the stream before it shuts streaming down. Bad arguments return 2,
 * and failures to load, open or read return 1.
 */
#include "archive/tools/zndtool/stream_commands.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "archive/manifest/manifest_loader.h"
#include "archive/partial/partial_file.h"
#include "archive/partial/split_partial_file.h"
#include "archive/partial/storage_clock.h"
#include "archive/streaming/streaming_file_system.h"
#include "archive/transport/transport.h"
#include "base/file/file.h"

namespace zndtool {
namespace {

namespace File = Halvorn::File;
namespace Storage = Halvorn::Storage;

// In nanoseconds. It lives outside Partial because the clock's lambda captures nothing and so
// cannot reach a local variable.
int64_t g_clockOffset = 0;

// The whole text must be decimal digits to its end, so "12k" is refused. The empty test is needed
// because strtoull stops at once on empty text, where *end is also 0. *out is overwritten even
// when the result is false.
bool ParseNumber(const std::string& text, uint64_t* out) {
  char* end = nullptr;
  *out = std::strtoull(text.c_str(), &end, 10);
  return !text.empty() && end && *end == 0;
}

int Usage(const char* text) {
  std::fprintf(stderr, "usage: zndtool %s\n", text);
  return 2;
}

void Answer(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  // Standard output is usually fully buffered on a pipe; without the flush a process waiting for
  // the answer could wait forever.
  std::fflush(stdout);
}

}  // namespace

int Partial(const std::vector<std::string>& args) {
  const char* usage = "partial [--split] [--clock-offset SECONDS] PATH SIZE TAG";
  bool split = false;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--split") {
      split = true;
    } else if (args[i] == "--clock-offset" && i + 1 < args.size()) {
      // Whole seconds, scaled to nanoseconds; a negative value sets the clock back.
      g_clockOffset = std::atoll(args[++i].c_str()) * 1'000'000'000;
    } else {
      rest.push_back(args[i]);
    }
  }
  uint64_t size = 0, tag = 0;
  if (rest.size() != 3 || !ParseNumber(rest[1], &size) || !ParseNumber(rest[2], &tag)) return Usage(usage);
  if (g_clockOffset) {
    Storage::StorageClock clock;
    clock.now = [] { return Halvorn::Time::Now() + g_clockOffset; };
    Storage::SetStorageClockForTesting(&clock);
  }
  // Null before the first open, after a failed one and after close. The commands that need a file
  // test it, so without one they answer "unknown".
  std::unique_ptr<Storage::PartialFileBase> file;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "open") {
      // The new file is opened before reset lets go of the old one, so an open without a close in
      // between runs while the earlier file is still held. The cast gives both branches of the
      // conditional one pointer type.
      file.reset(split ? static_cast<Storage::PartialFileBase*>(Storage::OpenSplitPartialFile(
                             nullptr, rest[0].c_str(), size, static_cast<int32_t>(tag), nullptr))
                       : Storage::OpenPartialFile(nullptr, rest[0].c_str(), size, static_cast<int32_t>(tag), nullptr));
      Answer(!file ? "fail" : file->IsLockMissing() ? "ok unlocked" : "ok locked");
    } else if (command == "write" && file) {
      uint64_t offset = 0, length = 0;
      // Read as a number, since extracting into a char would take a single character: "write 0 4
      // 65" writes "AAAA".
      unsigned value = 0;
      in >> offset >> length >> value;
      const std::string data(length, static_cast<char>(value));
      Answer(file->WriteChunks(data.data(), offset, static_cast<uint32_t>(length)) ? "ok" : "fail");
    } else if (command == "flush" && file) {
      Answer(file->FlushBitfield() ? "ok" : "fail");
    } else if (command == "present" && file) {
      uint64_t offset = 0, length = 0;
      in >> offset >> length;
      Answer(file->IsRangePresent(offset, length) ? "yes" : "no");
    } else if (command == "lock" && file) {
      Answer(file->IsLockMissing() ? "unlocked" : "locked");
    } else if (command == "close" && file) {
      // The result has to be kept before reset destroys the file.
      const bool ok = file->Close();
      file.reset();
      Answer(ok ? "ok" : "fail");
    } else if (command == "exit") {
      break;
    } else {
      Answer("unknown");
    }
  }
  // After "exit" or the end of input a file may still be held. It is destroyed here without a call
  // to Close, unlike with the "close" command.
  file.reset();
  return 0;
}

int StreamGet(const std::vector<std::string>& args) {
  const char* usage =
      "stream-get [--split] [--progress] [--flush] [--piece N] [--offset O] [--length L] MANIFEST LOCALROOT "
      "SOURCEROOT PATH OUT";
  bool split = false, progress = false, flush = false;
  // A length of all ones stands for "to the end of the file".
  uint64_t piece = 65536, offset = 0, length = ~0ull;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool more = i + 1 < args.size();
    if (a == "--split") {
      split = true;
    } else if (a == "--progress") {
      progress = true;
    } else if (a == "--flush") {
      flush = true;
    } else if (a == "--piece" && more) {
      // A piece of 0 would keep the read loop from advancing. The upper limit of 1 GiB bounds the
      // buffer and keeps each read within 32 bits.
      if (!ParseNumber(args[++i], &piece) || piece == 0 || piece > (1u << 30)) return Usage(usage);
    } else if (a == "--offset" && more) {
      if (!ParseNumber(args[++i], &offset)) return Usage(usage);
    } else if (a == "--length" && more) {
      if (!ParseNumber(args[++i], &length)) return Usage(usage);
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 5) return Usage(usage);
  Halvorn::Streaming::Transport::SetLocalSourceRoots({rest[2]});
  Halvorn::Streaming::InstallStreamingFileSystem();
  Halvorn::Streaming::StreamingOptions::SetActive(true);
  std::string error;
  Halvorn::Streaming::ManifestLoadOptions options;
  options.localRoot = rest[1];
  if (!Halvorn::Streaming::LoadManifestFile(*Halvorn::Streaming::GetManifestInfo(), rest[0].c_str(), options, &error)) {
    std::fprintf(stderr, "zndtool: %s\n", error.c_str());
    return 1;
  }
  File::StreamRecord* stream = nullptr;
  uint32_t flags = File::kOpenRead | File::kOpenShareRead | File::kOpenExisting;
  if (split) flags |= Halvorn::Streaming::kOpenSplitPartialFile;
  if (!File::Open(rest[3].c_str(), flags, &stream)) {
    std::fprintf(stderr, "zndtool: cannot open %s\n", rest[3].c_str());
    return 1;
  }
  File::FileInfo info;
  File::GetFileInfo(stream, &info);
  // The range is cut at the file's end: in a file of 100,000 bytes, offset 90,000 with length
  // 20,000 ends at 100,000. An offset at or past the end reads nothing and is no error.
  const uint64_t end = length == ~0ull || offset + length > info.size ? info.size : offset + length;
  FILE* out = rest[4] == "-" ? nullptr : std::fopen(rest[4].c_str(), "wb");
  std::string buffer(piece, '\0');
  int status = 0;
  // 100,000 bytes in the default pieces are read as 65,536 and then 34,464.
  for (uint64_t at = offset; at < end; at += piece) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(piece, end - at));
    if (!File::ReadAt(stream, buffer.data(), at, n)) {
      const File::ErrorRecord* e = File::GetErrorMessages();
      std::fprintf(stderr, "zndtool: read at %llu failed\n%s", static_cast<unsigned long long>(at),
                   e ? e->text.c_str() : "");
      // Leaves by break, not return, so that the output, the stream and streaming itself are still
      // closed below. Pieces already written stay in OUT.
      status = 1;
      break;
    }
    if (out) std::fwrite(buffer.data(), 1, n, out);
    if (flush) File::Flush(stream);
    // Printed after the piece is written and, with --flush, flushed. The number is the piece's
    // start, not the count of bytes read so far.
    if (progress) Answer("read " + std::to_string(at));
  }
  if (out) std::fclose(out);
  File::Close(stream);
  Halvorn::Streaming::ShutdownStreaming();
  return status;
}

}  // namespace zndtool
