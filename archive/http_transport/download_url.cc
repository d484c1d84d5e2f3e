/*
 * Reads a byte range of a remote file over HTTP, either from part files with a digest after every
 * block or from one file stored whole. DownloadURL first asks the read-ahead for the bytes and
 * otherwise runs FetchRanges on the caller's thread; fetches ahead run the same function with a
 * cancel flag. For a laid-out file, AlignToBlocks and SplitIntoParts turn the request into ranges,
 * and each response gathers in the thread's scratch string, passes VerifyAndStrip and is copied
 * on. One process-wide Settings holds the timeout, cookie, override and statistics. FetchRanges
 * only reports a failure; DownloadURL logs and records it.
 */
#include "archive/http_transport/download_url.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "archive/common/archive_error.h"
#include "archive/hash/md5.h"
#include "archive/http_transport/read_ahead.h"
#include "archive/url/multi_server.h"
#include "base/clog/c_log.h"
#include "base/strings/hex.h"
#include "base/time/time.h"

namespace Halvorn::Streaming::Transport {
namespace {

constexpr int32_t kDefaultTimeoutMs = 10000;
constexpr auto kRetryPause = std::chrono::milliseconds(10);

struct Settings {
  std::mutex lock;
  int32_t timeout = kDefaultTimeoutMs;
  std::string cookieName;
  std::string cookieValue;
  FetchOverride fetchOverride;
  int32_t rates[kRateRingSize] = {};
  int32_t rateCount = 0;
  int32_t meanRate = 0;
  // Atomic because Append adds to it for every piece received without taking the lock that guards
  // the other fields.
  std::atomic<uint64_t> totalBytes{0};
};

Settings& TheSettings() {
  // Allocated once and never freed, so a thread still transferring while the process exits does
  // not touch a destroyed object.
  static Settings* settings = new Settings();
  return *settings;
}

// One string per thread for all its transfers.
std::string& ThreadScratch() {
  thread_local std::string scratch;
  return scratch;
}

// The response body of a range: in the reading thread's scratch string, or, for a file stored
// whole (one range, nothing to check or strip), straight in the caller's buffer.
class TransportBuffer final : public Halvorn::URL::IDownloadBuffer {
 public:
  TransportBuffer(uint64_t expected, std::string* text) : m_expected(expected), m_text(text) {}
  TransportBuffer(uint8_t* destination, uint64_t capacity)
      : m_expected(capacity), m_destination(destination), m_capacity(capacity) {}
  uint64_t GetSize() override { return m_destination ? m_held : m_text->size(); }
  void Reserve(uint64_t size) override {
    // The size asked for is only a hint, so it is capped near the expected length; the string
    // still grows in Append when whole blocks need more.
    if (!m_destination) m_text->reserve(std::min(size, m_expected + kDigestTextLength));
  }
  bool Append(const void* data, uint64_t length) override {
    if (m_destination) {
      // m_held never exceeds m_capacity, so the subtraction cannot wrap, and a response longer
      // than the range is refused before it overruns the caller's buffer.
      if (length > m_capacity - m_held) return false;
      std::memcpy(m_destination + m_held, data, length);
      m_held += length;
    } else {
      m_text->append(static_cast<const char*>(data), length);
    }
    // Counts bytes as they arrive, so digests and attempts that are later refused are part of the
    // total.
    TheSettings().totalBytes.fetch_add(length, std::memory_order_relaxed);
    return true;
  }
  void Clear() override {
    if (m_destination) {
      m_held = 0;
    } else {
      m_text->clear();
    }
  }
  bool direct() const { return m_destination != nullptr; }

 private:
  uint64_t m_expected;
  std::string* m_text = nullptr;
  uint8_t* m_destination = nullptr;
  uint64_t m_capacity = 0;
  uint64_t m_held = 0;
};

void AddRate(uint64_t copied, uint64_t nanoseconds) {
  // The added nanosecond keeps a time of 0 from dividing by zero.
  const double rate = static_cast<double>(copied) * 1e9 / static_cast<double>(nanoseconds + 1);
  // Converting a double beyond the int32_t range is undefined, so the rate is capped first.
  const int32_t sample = rate >= static_cast<double>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(rate);
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  // Once the ring is full the oldest sample is overwritten: with 20 slots and rateCount 25, the
  // new one goes to slot 5. The count itself keeps growing.
  s.rates[s.rateCount % kRateRingSize] = sample;
  ++s.rateCount;
  const int32_t n = std::min(s.rateCount, kRateRingSize);
  int64_t sum = 0;
  for (int32_t i = 0; i < n; ++i) sum += s.rates[i];
  s.meanRate = static_cast<int32_t>(sum / n);
}

// The kinds are those FetchRanges sets. Kind 0 reaches the default text when no attempt was made,
// as with maxRetry 0 or a layout that yields no ranges.
const char* FailureText(int kind, int32_t result) {
  switch (kind) {
    case 1:
      return "DownloadURL failed with no error";
    case 2:
      return "Downloaded smaller than expected";
    case 3:
      if (result == Halvorn::URL::URL_TIMEOUT) return "DownloadURL failed - Timed out";
      if (result == Halvorn::URL::URL_NOT_FOUND) return "DownloadURL failed - File not found";
      return "DownloadURL failed";
    case 4:
      return "MD5 check failed";
    case 5:
      return "Copied smaller than expected";
    default:
      return "Unknown error";
  }
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// With B = 1,000, data bytes 3,990..4,020 widen to 3,000..4,999. Three digests lie before the
// start and five up to the end, the end block's own included, so the stored range is 3,096..5,159
// and the skip is 990.
uint64_t AlignToBlocks(uint64_t* start, uint64_t* end, uint64_t blockSize, uint64_t fileSize) {
  const uint64_t b = blockSize;
  const uint64_t skip = *start % b;
  uint64_t s = *start - skip;
  uint64_t e = (*end / b + 1) * b - 1;
  // The last block may be short: in a file of 10,500 bytes an end of 10,999 becomes 10,499, and
  // its stored end, after 11 digests, is 10,851. A fileSize of 0 leaves the end unclamped.
  if (fileSize > 0 && e > fileSize - 1) e = fileSize - 1;
  const uint64_t blocksToEnd = e / b + 1;
  s += (s / b) * kDigestTextLength;
  e += blocksToEnd * kDigestTextLength;
  *start = s;
  *end = e;
  return skip;
}

// Part size 4,000 with blocks of 1,000 gives stored parts of 4,128 bytes, so 3,096..5,159 becomes
// 3,096..4,127 of part 0 and 0..1,031 of part 1. For a 31-byte request with skip 990 they
// contribute 10 and 21 bytes.
void SplitIntoParts(const std::string& remotePath, uint64_t skip, uint64_t start, uint64_t end, uint64_t partSize,
                    uint64_t blockSize, uint64_t length, std::vector<TransportRange>* ranges) {
  const uint64_t unit = blockSize + kDigestTextLength;
  const uint64_t p = partSize + (partSize / blockSize) * kDigestTextLength;
  // `end` is inclusive: the last part is the one that holds the range's last byte.
  const uint64_t first = start / p;
  const uint64_t last = end / p;
  uint64_t earlier = 0;
  for (uint64_t i = first; i <= last; ++i) {
    TransportRange r;
    r.name = remotePath + "." + std::to_string(i);
    r.start = i == first ? start % p : 0;
    r.end = i == last ? end % p : p - 1;
    if (i == last) {
      // The last range takes what the earlier ones left of the request, because its final block
      // may hold data past the requested end.
      r.copySize = length > earlier ? length - earlier : 0;
    } else {
      const uint64_t stored = r.end - r.start + 1;
      // Rounds up, so a shorter unit also counts as a block with a digest of its own.
      const uint64_t blocks = (stored + unit - 1) / unit;
      uint64_t data = stored - blocks * kDigestTextLength;
      if (i == first) data = data > skip ? data - skip : 0;
      r.copySize = data;
      earlier += data;
    }
    ranges->push_back(std::move(r));
  }
}

// Works in place and leaves the text's size unchanged, so only the first *dataBytes bytes are data
// afterwards. On failure *dataBytes stays 0 and earlier blocks may already have moved, so the text
// has to be fetched again. With blocks of 1,000, a text of 2,596 bytes is read as units of 1,032,
// 1,032 and 532 and yields 2,500 bytes.
bool VerifyAndStrip(std::string* text, uint64_t blockSize, uint64_t* dataBytes) {
  *dataBytes = 0;
  if (text->empty() || blockSize == 0) return false;
  char* base = text->data();
  const uint64_t size = text->size();
  uint64_t in = 0;
  uint64_t out = 0;
  while (in < size) {
    const uint64_t left = size - in;
    uint64_t block;
    if (left >= blockSize + kDigestTextLength) {
      block = blockSize;
    } else if (left > kDigestTextLength) {
      block = left - kDigestTextLength;  // the last, shorter unit
    } else {
      return false;
    }
    uint8_t computed[16];
    uint8_t stored[16];
    Zendra::Md5Digest(computed, base + in, block);
    Halvorn::String::HexToDigest(base + in + block, stored);
    if (std::memcmp(computed, stored, 16) != 0) return false;
    // Source and target can overlap, since the gap is just the digests dropped so far: 32 bytes at
    // the second block, 64 at the third. Hence memmove.
    if (out != in) std::memmove(base + out, base + in, block);
    out += block;
    in += block + kDigestTextLength;
  }
  *dataBytes = out;
  return true;
}

namespace {

// What a fetch of ranges of one file needs, copied from the request (a fetch ahead outlives it).
struct FetchPlan {
  std::string url;
  std::string remotePath;
  int32_t maxRetry = 0;
  // The counted reference keeps the list alive for as long as a copy of the plan exists.
  Halvorn::Lock::RefCountedPtr<Halvorn::URL::ServerList> serverList;
  bool laidOut = false;
  uint64_t blockSize = 0;
  uint64_t partSize = 0;
};

FetchPlan MakePlan(const TransportRequest& request) {
  FetchPlan plan;
  plan.url = request.url;
  plan.remotePath = request.remotePath;
  plan.maxRetry = request.maxRetry;
  plan.serverList = request.serverList;
  if (const Manifests::TransportLayout* layout = request.layout) {
    plan.laidOut = true;
    // A size that is zero or negative becomes 0 while laidOut stays true, so FetchRanges refuses
    // the read instead of treating the file as stored whole.
    plan.blockSize = layout->blockSize > 0 ? static_cast<uint64_t>(layout->blockSize) : 0;
    plan.partSize = layout->partSize > 0 ? static_cast<uint64_t>(layout->partSize) : 0;
  }
  return plan;
}

// How a fetch ended, for the log.
struct FetchOutcome {
  // Meaningful only when the fetch failed: a range that timed out once and then succeeded still
  // leaves kind 3 here.
  int kind = 0;
  int32_t result = 0;
  int32_t status = 0;
  uint64_t copied = 0;
};

// A range request that also stops once `cancel` is set.
class TransportCallback final : public Halvorn::URL::HttpCallback {
 public:
  TransportCallback(std::shared_ptr<Halvorn::URL::IDownloadBuffer> buffer, int32_t timeout,
                    const std::atomic<bool>* cancel)
      : HttpCallback(timeout), m_cancel(cancel) {
    SetBuffer(std::move(buffer));
  }
  bool ShouldStop() override { return HttpCallback::ShouldStop() || (m_cancel && m_cancel->load()); }

 private:
  // Null for a read on demand; otherwise the flag must outlive the request.
  const std::atomic<bool>* m_cancel;
};

// Fetches [offset, offset + length) into buffer, with the retries; logs nothing.
bool FetchRanges(const FetchPlan& plan, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t length,
                 const std::atomic<bool>* cancel, FetchOutcome* outcome) {
  namespace URL = Halvorn::URL;
  const uint64_t b = plan.laidOut ? plan.blockSize : 0;
  const uint64_t overhead = plan.laidOut && b ? (length / b) * kDigestTextLength : 0;
  std::string& scratch = ThreadScratch();
  auto body = plan.laidOut ? std::make_shared<TransportBuffer>(length + overhead, &scratch)
                           : std::make_shared<TransportBuffer>(static_cast<uint8_t*>(buffer), length);
  Settings& settings = TheSettings();
  std::string cookieName, cookieValue;
  FetchOverride fetchOverride;
  int32_t timeout;
  {
    // Copied out so that no transfer runs under the lock. A setting changed meanwhile applies from
    // the next fetch on.
    std::lock_guard<std::mutex> guard(settings.lock);
    cookieName = settings.cookieName;
    cookieValue = settings.cookieValue;
    fetchOverride = settings.fetchOverride;
    timeout = settings.timeout;
  }
  auto callback = std::make_shared<TransportCallback>(body, timeout, cancel);

  // Range names are paths under the servers' locations; without servers to spread over they
  // are made absolute from the request's url.
  URL::ServerList* list = plan.serverList.get();
  std::string base;
  // A url ending in the remote path "data/laid" leaves the text before it as the base, and part 0
  // is requested as that base plus "data/laid.0". Otherwise the base stays empty.
  if ((!list || list->ServerCount() == 0) && EndsWith(plan.url, plan.remotePath)) {
    base = plan.url.substr(0, plan.url.size() - plan.remotePath.size());
  }

  std::vector<TransportRange> ranges;
  uint64_t skip = 0;
  if (plan.laidOut) {
    const uint64_t g = plan.partSize;
    // The offset is tested first so that fileSize - offset cannot wrap, and comparing the length
    // with that difference avoids overflow in offset + length. If any condition fails, ranges
    // stays empty and the read fails without a request.
    if (b && g && g % b == 0 && offset < fileSize && length <= fileSize - offset) {
      uint64_t start = offset;
      uint64_t end = offset + length - 1;
      skip = AlignToBlocks(&start, &end, b, fileSize);
      SplitIntoParts(plan.remotePath, skip, start, end, g, b, length, &ranges);
    }
  } else {
    ranges.push_back({plan.remotePath, offset, offset + length - 1, length});
  }

  uint64_t copied = 0;
  int kind = 0;
  bool lastOk = false;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const TransportRange& range = ranges[i];
    const std::string name = base + range.name;
    auto reset = [&] {
      callback->Reset();
      callback->SetRange(static_cast<int64_t>(range.start), static_cast<int64_t>(range.end));
      if (!cookieName.empty() && !cookieValue.empty()) callback->SetCookie(cookieName.c_str(), cookieValue.c_str());
    };
    reset();
    // Cleared once per range and not per attempt, so a retry moves on to a server this range has
    // not tried yet.
    if (list) list->ClearUsed();
    lastOk = false;
    uint64_t dataBytes = 0;
    for (int32_t attempt = 0; attempt < plan.maxRetry; ++attempt) {
      if (cancel && cancel->load()) break;
      if (attempt > 0) reset();
      const bool fetched =
          fetchOverride ? fetchOverride(name, list, callback.get()) : URL::SendMultiServerRequest(list, name, callback);
      if (!fetched) {
        kind = 1;
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      const int32_t result = callback->result();
      // A stopped transfer goes on to the size check, which accepts it only if the whole range
      // arrived.
      if (result != URL::URL_SUCCESS && result != URL::URL_STOPPED) {
        kind = 3;
        std::this_thread::sleep_for(kRetryPause);
        continue;
      }
      // The size must match exactly: stored range 3,096..4,127 needs 1,032 bytes. This also
      // catches a server that ignores the range and sends more. The retry follows without a pause,
      // as it does after a digest mismatch.
      if (body->GetSize() != range.end - range.start + 1) {
        kind = 2;
        continue;
      }
      if (plan.laidOut) {
        if (!VerifyAndStrip(&scratch, b, &dataBytes)) {
          kind = 4;
          continue;
        }
      } else {
        dataBytes = body->GetSize();
      }
      lastOk = true;
      break;
    }
    if (!lastOk) break;  // later ranges could only land at the wrong place of the buffer
    // Only the first range can begin before the requested offset; later ones start at the
    // beginning of a part.
    const uint64_t from = i == 0 && plan.laidOut ? skip : 0;
    const uint64_t available = dataBytes > from ? dataBytes - from : 0;
    const uint64_t n = std::min({range.copySize, static_cast<uint64_t>(length) - copied, available});
    // A direct body already lies in the caller's buffer, so its bytes are only counted.
    if (!body->direct()) std::memcpy(static_cast<uint8_t*>(buffer) + copied, scratch.data() + from, n);
    copied += n;
  }
  const bool ok = lastOk && copied == length;
  if (!ok && lastOk) kind = 5;
  outcome->kind = kind;
  outcome->result = callback->result();
  outcome->status = callback->status();
  outcome->copied = copied;
  return ok;
}

ReadAhead& TheReadAhead() {
  static ReadAhead* readAhead = [] {
    auto* r = new ReadAhead();  // outlives every static user; stopped at exit
    std::atexit([] { TheReadAhead().Stop(true); });
    return r;
  }();
  return *readAhead;
}

// The reads of one stream: the same file of the same servers in the same layout.
std::string StreamKey(const FetchPlan& plan, uint64_t fileSize) {
  std::string key;
  Halvorn::URL::ServerList* list = plan.serverList.get();
  if (list && list->ServerCount() > 0) {
    char text[32];
    std::snprintf(text, sizeof text, "%p", static_cast<const void*>(list));
    key = text;
  } else {
    key = plan.url;
  }
  key += '\n' + plan.remotePath + '\n' + std::to_string(plan.laidOut ? plan.blockSize : 0) + '/' +
         std::to_string(plan.laidOut ? plan.partSize : 0) + '/' + std::to_string(fileSize);
  return key;
}

}  // namespace

bool DownloadURL(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t length) {
  // Must come before any range is built: the inclusive end, offset + length - 1, would wrap for an
  // empty read at offset 0.
  if (length == 0) return true;
  FetchPlan plan = MakePlan(request);
  const std::string key = StreamKey(plan, fileSize);
  const uint64_t t0 = Halvorn::Time::MonotonicNanoseconds();
  uint64_t fetchedIn = 0;
  // A sequential read starts the reads after it; the bytes of this one may be there already.
  ReadAhead::Fetch ahead = [plan, fileSize](void* to, uint64_t at, uint32_t n, const std::atomic<bool>& cancel) {
    FetchOutcome ignored;
    return FetchRanges(plan, to, fileSize, at, n, &cancel, &ignored);
  };
  if (TheReadAhead().Take(key, fileSize, offset, length, buffer, ahead, &fetchedIn)) {
    // Uses the time Take reports, not the time since t0.
    AddRate(length, fetchedIn);
    return true;
  }
  FetchOutcome outcome;
  const bool ok = FetchRanges(plan, buffer, fileSize, offset, length, nullptr, &outcome);
  if (!ok) {
    const char* text = FailureText(outcome.kind, outcome.result);
    Halvorn::Log::Write(kStreamingLogChannel, kStreamingLogFile, "    ERROR: %d (%d) - %s - %s\n", outcome.result,
                        outcome.status, text, request.url.c_str());
    // The code is the request's result; a failure found after a successful request (size, digest,
    // copy) is not recorded as code 0, which would read as no error.
    const int32_t code = outcome.result != Halvorn::URL::URL_SUCCESS ? outcome.result : Halvorn::URL::URL_FAILURE;
    Zendra::SetSourceError(kTransportErrorSource, code, "%s - %s (%d)", text, request.url.c_str(), outcome.status);
  }
  // A read that failed after some ranges still adds a sample for the bytes it copied.
  if (outcome.copied > 0) AddRate(outcome.copied, Halvorn::Time::MonotonicNanoseconds() - t0);
  return ok;
}

void SetTransportReadAhead(int32_t reads) { TheReadAhead().SetDepth(reads); }
int32_t TransportReadAhead() { return TheReadAhead().depth(); }
void StopTransportReadAhead() { TheReadAhead().Stop(); }
size_t TransportReadAheadWorkers() { return TheReadAhead().WorkerCount(); }

void InstallHttpTransport() { SetHttpDownloader(&DownloadURL); }

void SetTransportTimeout(int32_t milliseconds) {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.timeout = milliseconds;
}

int32_t TransportTimeout() {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  return s.timeout;
}

// Both texts change under one lock, so a fetch cannot pair a new name with an old value.
void SetTransportCookie(const std::string& name, const std::string& value) {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.cookieName = name;
  s.cookieValue = value;
}

// Replacing the function does not wait for fetches already running with their copy of the old one,
// so whatever that one refers to must outlive them.
void SetFetchOverride(FetchOverride fetch) {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  s.fetchOverride = std::move(fetch);
}

TransportStatistics GetTransportStatistics() {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  // Mean and count belong to the same moment; the byte total may already include transfers still
  // in progress.
  return {s.meanRate, s.rateCount, s.totalBytes.load()};
}

void ResetTransportStatistics() {
  Settings& s = TheSettings();
  std::lock_guard<std::mutex> guard(s.lock);
  std::fill(std::begin(s.rates), std::end(s.rates), 0);
  // A count of 0 sends the next sample to slot 0 and keeps the mean to samples taken after the
  // reset.
  s.rateCount = 0;
  s.meanRate = 0;
  s.totalBytes.store(0);
}

}  // namespace Halvorn::Streaming::Transport
