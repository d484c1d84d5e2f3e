#include "content/fetch/network_content_fetcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "content/fetch/decoded_output.h"
#include "content/fetch/download_data_sink.h"
#include "content/frames/decoder.h"
#include "content/frames/frame_format.h"
#include "content/io/file_buffer_handler.h"
#include "content/io/write_all.h"
#include "content/update/temp_names.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"
#include "net/base/md5.h"

namespace quarn_ContainerlessUpdate {

namespace {

const char* const kChannel = "ContainerlessUpdate";

// Decoding works in pieces of at most this size (smaller ones for small objects): memory stays
// bounded whatever the object's size.
constexpr size_t kPiece = 1 << 20;
constexpr size_t kSmallPiece = 64 * 1024;
// The pieces of a file object that downloads into memory.
constexpr size_t kMemoryPiece = 256 * 1024;

// A file's decoded bytes from this size on are digested and written on a thread of their own.
constexpr uint64_t kThreadedOutput = 4u << 20;

// A file object's range below this size downloads into memory and is decoded from there into
// the file: its raw bytes are never written and read back.
constexpr uint64_t kRawInMemory = 4u << 20;

bool IsSoft(quarn::Result r) { return r == quarn::E_SUCCESS || r == quarn::E_NOT_VERIFIED; }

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
  // File objects are decoded while they download; the others once they are in. A small range
  // of a file object comes into memory, so only its decoded bytes reach the file.
  f.rawInMemory = f.file && f.decode && f.range && f.range->size < kRawInMemory;
  const bool streaming = f.file && f.decode;
  quarn::Result result = quarn::E_NOT_AVAILABLE;
  bool keep = false;  // a decoding or verification error stays the result
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (CancelRequested()) return fail(quarn::E_CANCEL);
    hvz::intrusive_ptr<DownloadDataSink> sink(new DownloadDataSink(m_coder, f.objectKey));
    sink->Prepare(f.rawInMemory ? nullptr : f.file, f.rawBound, m_config.reporter, f.progressCode, "/" + f.urlPath);
    uint64_t id = 0;
    const quarn::Result started = StartDownload(f, attempt, sink.get(), &id);
    if (started == quarn::E_CANCEL) return fail(started);
    if (started != quarn::E_SUCCESS) {
      if (!keep) result = started;
      continue;
    }
    Decoding d;
    if (streaming) {
      d = DecodeDownloadedObject(f, *sink, true);
      // A decode that stopped early leaves its download running: it is canceled after a local
      // error, and after bad data on the first attempt. A retried download runs to its end: only
      // a completed retry lets the downloader hold its host's data broken and ask another host
      // on the next attempt.
      const bool early = d.result != quarn::E_SUCCESS || d.interrupted;
      if (d.local || (early && attempt == 0)) m_util->downloader()->Cancel(id);
    }
    bool canceled = false;
    const bool completed = sink->WaitForCompletion(&canceled);
    if (sink->localError() != quarn::E_SUCCESS) return fail(sink->localError());
    if (sink->stoppedByReporter()) {
      RequestCancel();
      return fail(quarn::E_CANCEL);
    }
    if (d.local) return fail(d.result);
    if (!streaming || d.interrupted) {
      if (!completed) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to download data for '%s'", f.urlPath);
      } else if (!canceled && sink->written() != sink->expected()) {
        TZL_LOG(tzl::DIAG_ERROR, kChannel, "download of '%s' ended after %d of %d bytes", f.urlPath, sink->written(),
                sink->expected());
      }
      // A canceled download (the shutdown) ends at the cancel check that follows.
      if (!completed || canceled || sink->written() != sink->expected()) {
        if (!keep) result = quarn::E_NOT_AVAILABLE;
        continue;
      }
      d = DecodeDownloadedObject(f, *sink, false);
    }
    if (d.result == quarn::E_SUCCESS) return d.result;
    if (d.local || d.result == quarn::E_MISSING_CRYPTKEY) return fail(d.result);
    result = d.result;
    keep = true;
  }
  return fail(CancelRequested() ? quarn::E_CANCEL : result);
}

quarn::Result NetworkContentFetcher::StartDownload(Fetch& f, int attempt, DownloadDataSink* sink, uint64_t* id) {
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
  std::lock_guard<std::mutex> lock(m_startMutex);
  if (m_shutdown) return quarn::E_CANCEL;
  tzl::Downloader* downloader = m_util->downloader().get();
  if (!downloader) return quarn::E_NOT_AVAILABLE;
  *id = downloader->Download(request, sink, tzl::MakeAction([] {}));
  return *id != 0 ? quarn::E_SUCCESS : quarn::E_NOT_AVAILABLE;
}

NetworkContentFetcher::Decoding NetworkContentFetcher::DecodeDownloadedObject(Fetch& f, DownloadDataSink& sink,
                                                                              bool streaming) {
  Decoding d;
  auto local = [&d](quarn::Result r) {
    d.result = r;
    d.local = true;
    return d;
  };
  auto interrupted = [&d] {
    d.interrupted = true;
    return d;
  };
  if (streaming && !sink.WaitForInfo()) return interrupted();
  const uint64_t expected = sink.expected();
  const bool verify = !f.verificationKey.empty();

  // Raw bytes of a file object are read back through a descriptor of their own: the sink
  // may still be writing through the handler.
  struct Descriptor {
    int fd = -1;
    ~Descriptor() {
      if (fd >= 0) close(fd);
    }
  } raw;
  const bool rawInFile = f.file && !f.rawInMemory;
  if (rawInFile) {
    raw.fd = tzl_open(f.file->path().c_str(), O_RDONLY, 0);
    if (raw.fd < 0) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "cannot read back '%s'", f.file->path());
      return local(quarn::E_IO_ERROR);
    }
  }
  struct DecoderHold {
    quarn::Decoder* d = nullptr;
    ~DecoderHold() { quarn::Decoder::Release(d); }
  } decoder;
  tzl::RefPtr<quarn::FileBufferHandler> decoded;  // the decoded copy of a file object
  std::unique_ptr<DecodedOutput> out;
  tzl::MD5Context md5;  // of the raw bytes, when they are not decoded
  if (f.decode) {
    decoder.d = quarn::Decoder::CreateFrameDecoder(m_config.keyService, 0);
    if (f.file) {
      std::string temp;
      if (!MakeTempName(f.file->path(), &temp)) return local(quarn::E_INVALID_PATH);
      decoded = new quarn::FileBufferHandler(temp, false, true);
      // A small object's output runs on the thread in smaller chunks, so that its digest and
      // write overlap the decoding (and that the download) of its next piece.
      if (f.rawInMemory) {
        out = std::make_unique<DecodedOutput>(decoded.get(), verify, true, kMemoryPiece);
      } else {
        out = std::make_unique<DecodedOutput>(decoded.get(), verify, expected >= kThreadedOutput);
      }
    } else {
      out = std::make_unique<DecodedOutput>(*f.size != 0 ? *f.size : expected, verify);
    }
  } else if (verify) {
    tzl::MD5Init(&md5);
  }

  const size_t piece = f.rawInMemory ? kMemoryPiece : expected >= kPiece ? kPiece : kSmallPiece;
  std::unique_ptr<uint8_t[]> in(rawInFile ? new uint8_t[piece] : nullptr);
  std::unique_ptr<uint8_t[]> decodedPiece(f.decode ? new uint8_t[piece] : nullptr);
  size_t pending = 0;  // raw bytes read but not yet consumed (file objects)
  uint64_t read = 0;   // raw bytes read
  uint64_t used = 0;   // raw bytes consumed
  for (;;) {
    const uint8_t* input;
    size_t available;
    if (rawInFile) {
      const size_t want = static_cast<size_t>(std::min<uint64_t>(piece - pending, expected - read));
      if (want) {
        if (streaming) {
          bool ended = false;
          if (sink.WaitForBytes(read + want, &ended) < read + want) return interrupted();
        }
        const long long n = quarn::ReadFullAt(raw.fd, in.get() + pending, want, read);
        if (n != static_cast<long long>(want)) {
          TZL_LOG(tzl::DIAG_ERROR, kChannel, "cannot read back '%s' at %d", f.file->path(), read);
          return local(quarn::E_IO_ERROR);
        }
        read += want;
        pending += want;
      }
      input = in.get();
      available = pending;
    } else {
      available = static_cast<size_t>(std::min<uint64_t>(expected - used, piece));
      if (streaming && available) {
        // The sink's buffer is in place from its information on, and filled in order.
        bool ended = false;
        if (sink.WaitForBytes(used + available, &ended) < used + available) return interrupted();
      }
      input = sink.buffer() + used;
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
    size_t produced = piece;
    const uint32_t flags = quarn::DECODE_VERIFY | (read == expected ? quarn::DECODE_LAST : 0);
    const quarn::Result r = decoder.d->Decode(input, &consumed, decodedPiece.get(), &produced, flags);
    if (!IsSoft(r)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "failed to decode '%s': %s", f.urlPath, quarn::ResultName(r));
      d.result = r;
      return d;
    }
    if (const quarn::Result w = out->Write(decodedPiece.get(), produced)) {
      if (f.file) return local(w);
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "decoded '%s' is larger than its buffer of %d bytes", f.urlPath, *f.size);
      d.result = quarn::E_DATA_ERROR;
      return d;
    }
    used += consumed;
    if (rawInFile) {
      std::memmove(in.get(), in.get() + consumed, pending - consumed);
      pending -= consumed;
    }
    if (consumed == 0 && produced == 0) break;
  }
  if (f.decode && used != expected) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "decoding of '%s' stopped at %d of %d bytes", f.urlPath, used, expected);
    d.result = quarn::E_DATA_ERROR;
    return d;
  }
  uint8_t digest[16];
  if (out) {
    if (const quarn::Result w = out->Finish(digest)) return local(w);
  } else if (verify) {
    tzl::MD5Final(&md5, digest);
  }
  if (verify) {
    const size_t n = std::min<size_t>(f.verificationKey.size(), sizeof digest);
    if (std::memcmp(digest, f.verificationKey.data(), n) != 0) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "'%s' does not match its key %s", f.urlPath, f.verificationKey);
      d.result = quarn::E_DATA_ERROR;
      return d;
    }
  }
  // The download must be over before its file changes names.
  bool canceled = false;
  if (streaming && (!sink.WaitForCompletion(&canceled) || canceled)) return interrupted();
  if (f.decode) {
    if (decoded) {
      if (!f.file->SwapName(*decoded)) return local(quarn::E_IO_ERROR);
    } else {
      f.memory->Reset(out->TakeMemory(), out->size());
    }
    *f.size = out->size();
  } else {
    if (!f.file) f.memory->Reset(sink.TakeBuffer(), expected);
    if (*f.size == 0) *f.size = expected;
  }
  return d;
}

}  // namespace quarn_ContainerlessUpdate
