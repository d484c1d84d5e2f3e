// The fetcher's statistics dump: requests waiting for name resolution, and per host its pending
// requests and its connections with their send and receive lists, rewritten after every
// scheduler run and periodic update while a stat file is set.
#include <atomic>
#include <cstdio>
#include <string>

#include "net/fetcher/http_fetcher_impl.h"

namespace tzl {

namespace {

// One piece formatted like a log line, cut at 255 characters.
template <class... Args>
void Piece(std::string& out, const char* format, const Args&... args) {
  char buffer[256];
  DiagFormatter f(buffer, sizeof buffer, format);
  (DiagAppend(f, args), ...);
  out += f.Finish();
}

std::string Duration(uint64_t ns) {
  char text[64];
  DiagFormatDuration(text, sizeof text, ns);
  return text;
}

// Writes two lines, and a third once the response has a status. The StatFile test matches this
// text literally, spacing included, so a change of format must be made there too.
void RequestBlock(std::string& out, const std::string& prefix, const HTTPFetcherRequest& r) {
  const FetchRequest& q = r.m_request;
  const char* type = FetchRequestTypeName(q.type);
  // A long URL can push the offset and size past the cut; what is appended directly below, the
  // newline included, is kept.
  Piece(out, "%s[%d] %s %s %s, offset %d, size %s", prefix, r.fetchId(), type ? type : "(null)", q.resource.address,
        q.resource.url, q.resource.offset, q.resource.size);
  if (q.priority != 0) out += ", priority " + std::to_string(q.priority);
  if (q.flags != 0) out += std::string(", flags ") + ((q.flags & FETCH_FLAG_PROXY) ? "proxy" : "none");
  if (HTTPFetcherConnection* c = r.GetConnection()) out += ", conn ID " + std::to_string(c->id);
  if (r.closeConnection) out += ", close connection";
  if (r.decoder) out += ", transfer encoding";
  out += "\n";
  // A request still under way shows FETCH_OK here, so that alone does not mean it has finished.
  out += prefix + "  " + FetchResultName(r.currentError());
  if (r.m_canceled) out += ", canceled";
  if (r.skipBody) out += ", skip body";
  if (r.m_redirect.url.IsValid()) Piece(out, ", redirect %s", r.m_redirect.url);
  out += "\n";
  if (r.response && r.response->status() != HTTP_NONE) {
    out += prefix + "  " + StatusName(r.response->status());
    if (r.contentKnown) {
      out += ", content offset " + std::to_string(r.contentOffset) + ", content end " + std::to_string(r.contentEnd);
    }
    out += "\n";
  }
}

// The caller passes now, so all durations in one dump are measured from the same instant.
void ConnectionBlock(std::string& out, HTTPFetcherConnection& c, uint64_t now) {
  Piece(out, "  [%d] %s, use count %d", c.id, c.address, static_cast<uint32_t>(c.RequestCount()));
  if (c.lastUse) out += ", idle " + Duration(now - c.lastUse);
  if (c.m_connecting) out += ", connecting (" + Duration(now - c.connectStart) + ")";
  if (c.closing) out += ", closing";
  // The buffer still holds what has been sent, up to m_sendOffset: 300 bytes with 120 sent leave
  // 180.
  const uint32_t unsent = c.m_sendBuffer.size() - c.m_sendOffset;
  if (unsent) out += ", send " + std::to_string(unsent) + " bytes";
  // The buffer's size only decides whether this is shown; the number printed is the offset.
  if (c.m_recvBuffer.size()) out += ", recv " + std::to_string(c.m_recvBufferOffset) + " bytes";
  out += "\n";
  if (!c.m_sendList.empty()) {
    out += "    send list:\n";
    for (auto& r : c.m_sendList) RequestBlock(out, "    ", *r);
  }
  if (!c.m_recvList.empty()) {
    out += "    recv list:\n";
    for (auto& r : c.m_recvList) RequestBlock(out, "    ", *r);
  }
}

// Shared by all fetchers in the process and never reset, so a second fetcher with a bad path stays
// silent. exchange returns the old value, so only one of several threads logs.
std::atomic<bool> g_statFileWarned{false};

}  // namespace

// Builds the whole text in memory and writes it in one go. It takes no lock, so the queues, hosts
// and connections must not change while it runs.
void HTTPFetcherImpl::WriteStatFile() {
  if (params.statFile.empty()) return;
  // "w" empties the old dump at once, so a reader may briefly find the file empty or partial. "e"
  // sets close-on-exec, which keeps the descriptor out of programs the process starts.
  FILE* file = std::fopen(params.statFile.c_str(), "we");
  if (!file) {
    if (!g_statFileWarned.exchange(true)) {
      TZL_LOG(DIAG_WARNING, nullptr, "HTTP: error updating stat file '%s'", params.statFile);
    }
    // Only this dump is lost; the next call tries to open the file again.
    return;
  }
  const uint64_t now = MonotonicNow();
  std::string out = "Iteration " + std::to_string(iteration) + "\n";
  if (!m_nameResolution.empty()) {
    out += "Requests pending name resolution:\n";
    for (auto& r : m_nameResolution) RequestBlock(out, "  ", *r);
    out += "\n";
  }
  for (auto& host : hosts) {
    if (!host->pending.empty()) {
      Piece(out, "Requests pending for host %s:", host->address);
      // Added outside Piece so that the cut at 255 characters cannot drop it.
      out += "\n";
      for (auto& r : host->pending) RequestBlock(out, "  ", *r);
      out += "\n";
    }
    if (!host->connections.empty()) {
      Piece(out, "Connections for host %s:", host->address);
      out += "\n";
      for (auto& c : host->connections) ConnectionBlock(out, *c, now);
      out += "\n";
    }
  }
  std::fwrite(out.data(), 1, out.size(), file);
  std::fclose(file);
}

}  // namespace tzl
