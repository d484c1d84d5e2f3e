// The HTTP path of the streaming transport: a byte range of a streamed file fetched from the
// download servers through the URL client, with retries, and with every block checked against
// the MD5 digest the servers store beside it.
//
// Server-side layout of a file with a transport layout (B = block size, G = part size, a
// multiple of B): the data is cut into blocks of B bytes (the last may be shorter), each followed
// on the server by the 32 upper-case hexadecimal characters of its MD5; these stored bytes are
// cut into part files of P = G + (G / B) × 32 bytes named "%s.%d" (remote path, part number from
// 0). A file without a layout is stored whole under its remote path, without digests.
//
// What the digests verify: that the bytes arrived as the server holds them (a damaged transfer
// or a damaged copy on a server is refused and fetched again). They travel with the data, so
// they do not tell who wrote the file; over "https://" locations the server itself is
// authenticated (its certificate checked against the URL client's authorities) and the bytes
// cannot be changed on the way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/transport/transport.h"
#include "archive/url/server_list.h"
#include "archive/url/url_callback.h"

namespace Halvorn::Streaming::Transport {

inline constexpr char kStreamingLogFile[] = "Logs/Streaming.log";
inline constexpr int kStreamingLogChannel = 5;
inline constexpr uint32_t kDigestTextLength = 32;
inline constexpr int32_t kRateRingSize = 20;

// One request of a read: a range of the remote file or of one of its part files.
struct TransportRange {
  std::string name;    // the remote path, or a part file's name
  uint64_t start = 0;  // stored offsets in that file, end inclusive
  uint64_t end = 0;
  uint64_t copySize = 0;  // data bytes this range contributes to the caller
};

// Widens the data range [*start, *end] to whole blocks (the end at most the file's last byte)
// and turns both into stored offsets; returns the data bytes before the old start in the first
// block.
uint64_t AlignToBlocks(uint64_t* start, uint64_t* end, uint64_t blockSize, uint64_t fileSize);
// Cuts the stored range [start, end] (block aligned) into one range per part file it touches.
void SplitIntoParts(const std::string& remotePath, uint64_t skip, uint64_t start, uint64_t end, uint64_t partSize,
                    uint64_t blockSize, uint64_t length, std::vector<TransportRange>* ranges);
// Checks every block of the text against the digest that follows it and moves the blocks
// together at the start of the text; *dataBytes is their total. False for an empty text, a
// digest that differs, or a last unit shorter than its digest.
bool VerifyAndStrip(std::string* text, uint64_t blockSize, uint64_t* dataBytes);

// Fetches [offset, offset + length) of a file of fileSize bytes into buffer from the servers of
// the request's server list (or, without one, from the request's url). A failure is written to
// "Logs/Streaming.log" and recorded as the thread's error.
bool DownloadURL(const TransportRequest& request, void* buffer, uint64_t fileSize, uint64_t offset, uint32_t length);

// Makes DownloadURL the transport's HTTP downloader.
void InstallHttpTransport();

// Process-wide settings of the HTTP path.
// Milliseconds the URL client waits for a connection and for each piece of a response (10,000).
void SetTransportTimeout(int32_t milliseconds);
int32_t TransportTimeout();
// A cookie sent with every range request while both texts are non-empty. It is kept in this
// process's memory only, never written anywhere.
void SetTransportCookie(const std::string& name, const std::string& value);
// Called in place of the URL client with the range's name, the server list and the request;
// true when it fetched (the request then holds the result and the bytes). Empty: none.
using FetchOverride =
    std::function<bool(const std::string& name, Halvorn::URL::ServerList* list, Halvorn::URL::HttpCallback* request)>;
void SetFetchOverride(FetchOverride fetch);

// Sequential reads of a file (each starting where the previous one ended) have the next `reads`
// ranges of the same length fetched ahead on worker threads while the caller works on the
// current one (4; 0: none, at most 8). A range fetched ahead is checked exactly as one fetched
// on demand; when its fetch fails, the read fetches it again itself (logged as before).
void SetTransportReadAhead(int32_t reads);
int32_t TransportReadAhead();
// Cancels the fetches ahead and waits for them (streaming shutdown); reads start them again.
void StopTransportReadAhead();
// Workers of the read-ahead running now.
size_t TransportReadAheadWorkers();

// Transfer rates of successful reads (bytes per second, a ring of the last 20), and every byte
// received.
struct TransportStatistics {
  int32_t meanRate = 0;
  int32_t rateCount = 0;
  uint64_t totalBytes = 0;
};
TransportStatistics GetTransportStatistics();
void ResetTransportStatistics();

}  // namespace Halvorn::Streaming::Transport
