// A network whose connections speak TLS as a client over the connections of another network
// (in practice the standard TCP network). Each TLS connection keeps its user's reads and
// writes in queues and moves bytes between the inner connection and a TLS filter; everything
// runs on the inner network's dispatcher thread.
#pragma once

#include <memory>

#include "net/net/network.h"

namespace tzl {

class TLSNetwork {
 public:
  // A TLS network over inner. Shutting it down drops its reference to the inner network and
  // does not shut that down.
  static NetworkResult Create(std::shared_ptr<Network>* out, const std::shared_ptr<Network>& inner);
};

}  // namespace tzl
