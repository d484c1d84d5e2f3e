// A tunnel through an HTTP proxy: a connection whose Connect connects to the proxy and asks it,
// with "CONNECT host:port", to relay bytes to the target; once the proxy answers 2xx, reads and
// writes pass to the target unchanged. HTTPS through a proxy runs TLS over such a tunnel, so the
// TLS peer checked is the target, never the proxy.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/async/dispatcher.h"
#include "net/net/network.h"

namespace tzl {

// Largest proxy answer to a CONNECT that is read; a longer one fails the connect.
constexpr uint32_t kMaxTunnelResponseSize = 16384;

// A tunnel over inner (a fresh connection to the proxy); completions go to dispatcher.
// Connect results: NET_OK once the tunnel is open; the proxy's refusal is NET_ERR_ACCESS_DENIED
// for 407 (the proxy wants credentials) and 403, NET_ERR_PROTOCOL for any other status or a
// broken answer; failures of the inner connection pass through.
std::shared_ptr<NetworkConnection> CreateConnectTunnel(std::shared_ptr<NetworkConnection> inner,
                                                       std::shared_ptr<Dispatcher> dispatcher,
                                                       const std::string& targetHost, uint16_t targetPort);

}  // namespace tzl
