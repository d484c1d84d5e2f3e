// A connect black hole on 127.0.0.1: connections to its port never complete, as with a host
// that drops packets (the listen backlog is full and never accepted). Connects wait until the
// client gives up, which is what connect time-outs are tested against.
#pragma once

#include <cstdint>
#include <string>

#include "testing/collector/collector.h"

namespace netbench {

class BlackHole {
 public:
  BlackHole() { server_.SetMisbehaviour(collector::Misbehaviour::kUnanswered); }
  uint16_t port() const { return server_.port(); }
  std::string BaseUrl() const { return server_.BaseUrl(); }

 private:
  collector::Collector server_;
};

}  // namespace netbench
