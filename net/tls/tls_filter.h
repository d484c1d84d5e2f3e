// TLS as a byte-stream filter that never touches a socket: encrypted bytes read from the
// network are committed into its receive buffer, encrypted bytes for the network are taken
// from its send buffer, and application bytes pass through Read and Write. The engine is
// OpenSSL 3 (libssl) in client mode, with one client context shared by every filter.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/async/atomic_ref_count.h"
#include "net/net/network_address.h"

namespace tzl {

class NetworkFilter : public hvz::atomic_ref_count_base<NetworkFilter> {
 public:
  enum State : int32_t { kReady = 0, kNeedsData = 1, kHasSendData = 2, kFailed = 3 };

  // The bytes waiting for the socket. Handing them to a send lends them: they stay where they
  // are until ConsumeSend.
  virtual const uint8_t* GetSendData() = 0;
  virtual uint32_t GetSendSize() = 0;
  // The socket took size bytes.
  virtual void ConsumeSend(uint32_t size) = 0;
  // Where bytes read from the socket go, and how many to read: the free room while the engine
  // wants bytes it has not got, else 0. Handing the space to a receive lends it until CommitRecv.
  virtual uint8_t* GetRecvSpace() = 0;
  virtual uint32_t GetRecvSpaceSize() = 0;
  // size bytes were read into the space; returns the filter's error.
  virtual NetworkResult CommitRecv(uint32_t size) = 0;
  virtual State GetState() = 0;
  virtual NetworkResult GetError() = 0;
  // Decrypted application bytes into buffer; *size in: room, out: bytes given (0: none yet).
  virtual NetworkResult Read(void* buffer, uint32_t* size) = 0;
  // Application bytes to encrypt; *size in: offered, out: taken (possibly fewer).
  virtual NetworkResult Write(const void* buffer, uint32_t* size) = 0;
  // The peer ended the stream with a close_notify alert: no application bytes will follow.
  virtual bool PeerClosed() = 0;
};

// Starts the TLS library once per process: the shared client context with the trust store.
void TLSLibraryInit();
// The trust store of later connections: a PEM file of certificate authorities, or empty for
// the system's (OpenSSL's default paths, which SSL_CERT_FILE and SSL_CERT_DIR override).
void TLSSetTrustStore(const std::string& caFile);

class TLSNetworkFilter {
 public:
  enum Mode : int32_t { kClient = 0, kServer = 1 };
  // A client filter for hostName (a DNS name, checked against the certificate and sent as the
  // server name; or an IP address, checked against the certificate's IP entries). Its first
  // handshake flight is ready to send. An empty host name is refused (NET_ERR_INVALID_ARGUMENT):
  // a certificate could not be checked against it. Server mode is not available
  // (NET_ERR_NOT_IMPLEMENTED): the program only ever speaks TLS as a client.
  static NetworkResult Create(hvz::intrusive_ptr<NetworkFilter>* out, int32_t mode,
                              const std::vector<std::string>& protocols, const std::string& hostName);
};

// Process-wide TLS failure counters, for the summary.
struct TLSCounters {
  uint32_t negotiationFailures;
  uint32_t recvFailures;
  uint32_t sendFailures;
  uint64_t lastError;
};
TLSCounters GetTLSCounters();
// Emits "|summary=tls_errors|libtls=openssl..." with the counters, then resets them.
void EmitTLSSummary();

}  // namespace tzl
