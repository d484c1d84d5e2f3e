#include "content/fetch/network_content_fetcher.h"

#include <algorithm>
#include <cstring>

#include "content/fetch/download_data_sink.h"
#include "content/frames/decoder.h"
#include "content/frames/frame_format.h"
#include "content/io/file_buffer_handler.h"
#include "content/update/temp_names.h"
#include "net/base/diag_log.h"
#include "net/base/md5.h"

namespace quarn_ContainerlessUpdate {

namespace {

const char* const kChannel = "ContainerlessUpdate";

// Decoding works in pieces of this size: memory stays bounded whatever the object's size.
constexpr size_t kPiece = 64 * 1024;

// The first output of a memory decode gets at most this much room; the buffer grows towards
// the caller's size as the output needs it.
constexpr uint64_t kFirstOutputRoom = 1u << 20;

bool IsSoft(quarn::Result r) { return r == quarn::E_SUCCESS || r == quarn::E_NOT_VERIFIED; }

// The decoded bytes of a memory object: grown as they come, never beyond the caller's size.
class DecodeBuffer {
 public:
  explicit DecodeBuffer(uint64_t limit) : m_limit(limit) {}
  ~DecodeBuffer() { tzl::Free(m_data); }

  bool Append(const uint8_t* data, size_t size) {
    if (size > m_limit - m_size) return false;
    if (m_size + size > m_capacity) {
      uint64_t capacity = std::max<uint64_t>(m_capacity * 2, std::min(m_limit, kFirstOutputRoom));
      capacity = std::min(m_limit, std::max(capacity, m_size + size));
      auto* grown = static_cast<uint8_t*>(tzl::Allocate(static_cast<size_t>(capacity)));
      if (m_size) std::memcpy(grown, m_data, static_cast<size_t>(m_size));
      tzl::Free(m_data);
      m_data = grown;
      m_capacity = capacity;
    }
    std::memcpy(m_data + m_size, data, size);
    m_size += size;
    return true;
  }
  uint64_t size() const { return m_size; }
  uint8_t* Take() {
    if (!m_data) m_data = static_cast<uint8_t*>(tzl::Allocate(0));
    return std::exchange(m_data, nullptr);
  }

 private:
  uint8_t* m_data = nullptr;
  uint64_t m_size = 0;
  uint64_t m_capacity = 0;
  uint64_t m_limit;
};

}  // namespace

NetworkContentFetcher::NetworkContentFetcher(const ContentFetcherConfig& config, quarn::DownloadUtilConfig extra)
    : m_config(config) {
  extra.listener = config.listener;
  extra.serverUrls = config.serverUrls;
  extra.downloaderFlag = config.downloaderFlag;
  m_util = std::make_unique<quarn::DownloadUtil>(std::move(extra));
}

NetworkContentFetcher::~NetworkContentFetcher() = default;

bool NetworkContentFetcher::ShutdownDownloader() {
  {
    std::lock_guard<std::mutex> lock(m_startMutex);
    m_shutdown = true;
  }
  return m_util->ShutdownDownloader();
}

bool NetworkContentFetcher::CancelRequested() const {
  if (m_config.cancelRequested && m_config.cancelRequested->load()) return true;
  std::lock_guard<std::mutex> lock(m_startMutex);
  return m_shutdown;
}

void NetworkContentFetcher::RequestCancel() {
  if (m_config.cancelRequested) m_config.cancelRequested->store(true);
}

std::string NetworkContentFetcher::MakeCdnUrl(const char* kind, quarn::KeyRef key, const char* suffix) const {
  char path[quarn::Key::HEX_BUFFER_SIZE + 8];
  quarn::Key(key).ToCdnPath(path, sizeof path);
  std::string url = m_config.cdnPath;
  url += '/';
  url += kind;
  url += '/';
  url += path;
  if (suffix) url += suffix;
  return url;
}

quarn::Result NetworkContentFetcher::FetchFromCdn(quarn::KeyRef objectKey, quarn::KeyRef verificationKey,
                                                  quarn::FileBufferHandler* file, MemoryObject* memory, uint64_t* size,
                                                  const char* kind, bool decode, int progressCode, const char* suffix,
                                                  const ObjectRange* range) {
  uint64_t rawBound;
  if (range) {
    rawBound = range->size;
  } else if (!decode && size && *size != 0) {
    rawBound = *size;
  } else {
    rawBound = std::strcmp(kind, kKindConfig) == 0 ? kConfigBound : kObjectBound;
  }
  Fetch f = MemoryFetch(objectKey, verificationKey, memory, size, kind, decode, progressCode, rawBound);
  f.file = file;
  f.range = range;
  f.urlPath = MakeCdnUrl(kind, objectKey, suffix);
  return Run(f);
}

quarn::Result NetworkContentFetcher::Run(Fetch& f) {
  if (f.objectKey.empty() || !f.size || (!f.file && !f.memory) || (f.range && f.range->size == 0)) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "invalid fetch of '%s'", f.urlPath);
    return quarn::E_INVALID_ARGUMENT;
  }
  if (!f.file) f.memory->Reset();
  // Nothing of a failed fetch stays in the caller's file.
  auto fail = [&f](quarn::Result r) {
    if (f.file) f.file->Close(true);
    return r;
  };
  quarn::Result result = quarn::E_NOT_AVAILABLE;
  bool keep = false;  // a decoding or verification error stays the result
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (CancelRequested()) return fail(quarn::E_CANCEL);
    hvz::intrusive_ptr<DownloadDataSink> sink(new DownloadDataSink(m_coder, f.objectKey));
    sink->Prepare(f.file, f.rawBound, m_config.reporter, f.progressCode, "/" + f.urlPath);
    const quarn::Result d = DownloadObject(f, attempt, sink.get());
    if (sink->localError() != quarn::E_SUCCESS) return fail(sink->localError());
    if (sink->stoppedByReporter()) {
      RequestCancel();
      return fail(quarn::E_CANCEL);
    }
    if (d == quarn::E_SUCCESS && sink->written() != sink->expected()) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "download of '%s' ended after %d of %d bytes", f.urlPath, sink->written(),
              sink->expected());
    } else if (d == quarn::E_SUCCESS) {
      bool local = false;
      const quarn::Result r = DecodeDownloadedObject(f, *sink, &local);
      if (r == quarn::E_SUCCESS) return r;
      if (r == quarn::E_MISSING_CRYPTKEY || local) return fail(r);
      result = r;
      keep = true;
      continue;
    }
    if (!keep) result = quarn::E_NOT_AVAILABLE;
  }
  return fail(CancelRequested() ? quarn::E_CANCEL : result);
}

quarn::Result NetworkContentFetcher::DownloadObject(Fetch& f, int attempt, DownloadDataSink* sink) {
  tzl::DownloadRequest request;
  request.type = tzl::DOWNLOAD_REQ_GET;
  request.url.AssignPath(f.urlPath.c_str());
  if (f.range) {
    request.offset = f.range->offset;
    request.size = f.range->size;
  }
  if (attempt > 0) {
    request.flags |= tzl::DOWNLOAD_FLAG_RETRY;
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Retry request: '%s' (%d, %d)", request.url, request.offset, request.size);
  }
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_startMutex);
    if (m_shutdown) return quarn::E_CANCEL;
    tzl::Downloader* downloader = m_util->downloader().get();
    if (!downloader) return quarn::E_NOT_AVAILABLE;
    id = downloader->Download(request, sink, tzl::MakeAction([] {}));
  }
  if (id == 0) return quarn::E_NOT_AVAILABLE;
  bool canceled = false;
  if (!sink->WaitForCompletion(&canceled)) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to download data for '%s'", f.urlPath);
    return quarn::E_NOT_AVAILABLE;
  }
  return canceled ? quarn::E_CANCEL : quarn::E_SUCCESS;
}

quarn::Result NetworkContentFetcher::DecodeDownloadedObject(Fetch& f, DownloadDataSink& sink, bool* local) {
  const uint64_t expected = sink.expected();
  const bool verify = !f.verificationKey.empty();
  tzl::MD5Context md5;
  if (verify) tzl::MD5Init(&md5);

  struct DecoderHold {
    quarn::Decoder* d = nullptr;
    ~DecoderHold() { quarn::Decoder::Release(d); }
  } decoder;
  tzl::RefPtr<quarn::FileBufferHandler> decoded;  // the decoded copy of a file object
  if (f.decode) {
    decoder.d = quarn::Decoder::CreateFrameDecoder(m_config.keyService, 0);
    if (f.file) {
      std::string temp;
      if (!MakeTempName(f.file->path(), &temp)) {
        *local = true;
        return quarn::E_INVALID_PATH;
      }
      decoded = new quarn::FileBufferHandler(temp, false, true);
    }
  }
  const uint64_t bufferSize = *f.size != 0 ? *f.size : expected;
  DecodeBuffer memoryOut(bufferSize);
  uint64_t outOffset = 0;

  // Decoded bytes: into the digest, then to the second file or the memory buffer.
  auto emit = [&](const uint8_t* data, size_t n) -> quarn::Result {
    if (n == 0) return quarn::E_SUCCESS;
    if (verify) tzl::MD5Update(&md5, data, n);
    if (decoded) {
      quarn::QueryParams q;
      q.kind = quarn::QUERY_WRITE;
      q.span = quarn::Span{outOffset, n};
      q.buffer = const_cast<uint8_t*>(data);
      const quarn::QueryResult r = decoded->Execute(q);
      if (r.result != quarn::E_SUCCESS || r.transferred != n) {
        *local = true;
        return r.result != quarn::E_SUCCESS ? r.result : quarn::E_IO_ERROR;
      }
    } else if (!memoryOut.Append(data, n)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "decoded '%s' is larger than its buffer of %d bytes", f.urlPath, bufferSize);
      return quarn::E_DATA_ERROR;
    }
    outOffset += n;
    return quarn::E_SUCCESS;
  };

  std::vector<uint8_t> in(f.file ? kPiece : 0);
  std::vector<uint8_t> out(f.decode ? kPiece : 0);
  size_t pending = 0;  // raw bytes read but not yet consumed (file objects)
  uint64_t read = 0;   // raw bytes read from the sink
  uint64_t used = 0;   // raw bytes consumed
  for (;;) {
    const uint8_t* input;
    size_t available;
    if (f.file) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kPiece - pending, expected - read));
      if (want) {
        quarn::QueryParams q;
        q.kind = quarn::QUERY_READ;
        q.span = quarn::Span{read, want};
        q.buffer = in.data() + pending;
        const quarn::QueryResult r = f.file->Execute(q);
        if (r.result != quarn::E_SUCCESS || r.transferred != want) {
          TZL_LOG(tzl::DIAG_ERROR, kChannel, "cannot read back '%s' at %d", f.file->path(), read);
          *local = true;
          return r.result != quarn::E_SUCCESS ? r.result : quarn::E_IO_ERROR;
        }
        read += want;
        pending += want;
      }
      input = in.data();
      available = pending;
    } else {
      input = sink.buffer() + used;
      available = static_cast<size_t>(std::min<uint64_t>(expected - used, kPiece));
      read = used + available;
    }
    if (!f.decode) {
      if (available == 0) break;
      if (verify) tzl::MD5Update(&md5, input, available);
      used += available;
      pending = 0;
      continue;
    }
    size_t consumed = available;
    size_t produced = out.size();
    const uint32_t flags = quarn::DECODE_VERIFY | (read == expected ? quarn::DECODE_LAST : 0);
    const quarn::Result r = decoder.d->Decode(input, &consumed, out.data(), &produced, flags);
    if (!IsSoft(r)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to decode '%s': %s", f.urlPath, quarn::ResultName(r));
      return r;
    }
    if (const quarn::Result w = emit(out.data(), produced)) return w;
    used += consumed;
    if (f.file) {
      std::memmove(in.data(), in.data() + consumed, pending - consumed);
      pending -= consumed;
    }
    if (consumed == 0 && produced == 0) break;
  }
  if (f.decode && used != expected) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "decoding of '%s' stopped at %d of %d bytes", f.urlPath, used, expected);
    return quarn::E_DATA_ERROR;
  }
  if (verify) {
    uint8_t digest[16];
    tzl::MD5Final(&md5, digest);
    const size_t n = std::min<size_t>(f.verificationKey.size(), sizeof digest);
    if (std::memcmp(digest, f.verificationKey.data(), n) != 0) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "'%s' does not match its key %s", f.urlPath, f.verificationKey);
      return quarn::E_DATA_ERROR;
    }
  }
  if (f.decode) {
    if (decoded) {
      if (!f.file->SwapName(*decoded)) {
        *local = true;
        return quarn::E_IO_ERROR;
      }
    } else {
      f.memory->Reset(memoryOut.Take(), outOffset);
    }
    *f.size = outOffset;
  } else {
    if (!f.file) f.memory->Reset(sink.TakeBuffer(), expected);
    if (*f.size == 0) *f.size = expected;
  }
  return quarn::E_SUCCESS;
}

}  // namespace quarn_ContainerlessUpdate
