// Makes sinks by name: the sink types ("BI", "GA") and the business-intelligence messages.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <unordered_map>

#include "analytics/events/sink.h"

namespace tza::analytics {

class SinkRegistry {
 public:
  using Factory = std::function<std::shared_ptr<Sink>()>;

  // Inserts and answers true; false (the existing entry kept) when the name is present.
  bool Register(const std::string& name, Factory factory);
  bool Contains(const std::string& name) const;
  // A new sink from the name's factory; empty when the name is absent.
  std::shared_ptr<Sink> Create(const std::string& name) const;

 private:
  std::unordered_map<std::string, Factory> factories_;
};

}  // namespace tza::analytics
