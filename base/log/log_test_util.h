// Test helpers for the program log: a sink that keeps what it is given.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "base/log/sinks.h"

namespace tsln::log {

// Matches `text` against `pattern`: '#' is one decimal digit, '%' a run of one or more
// lower-case hex digits, '*' any run of bytes (possibly empty); other bytes stand for
// themselves.
inline bool LooksLike(const char* text, const char* pattern) {
  for (;; ++text, ++pattern) {
    switch (*pattern) {
      case '\0':
        return *text == '\0';
      case '#':
        if (*text < '0' || *text > '9') return false;
        break;
      case '%': {
        auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
        if (!hex(*text)) return false;
        while (hex(text[1]) && !LooksLike(text + 1, pattern + 1)) ++text;
        break;
      }
      case '*':
        for (const char* t = text;; ++t) {
          if (LooksLike(t, pattern + 1)) return true;
          if (*t == '\0') return false;
        }
      default:
        if (*text != *pattern) return false;
    }
  }
}
inline bool LooksLike(const std::string& text, const std::string& pattern) {
  return LooksLike(text.c_str(), pattern.c_str());
}

// The timestamp's shape.
inline constexpr const char* kTimestampShape = "####-##-## ##:##:##.######";

class CaptureSink : public Sink {
 public:
  void Write(const Entry& entry) override {
    std::lock_guard<std::mutex> hold(lock_);
    entries_.push_back(entry);
  }
  std::vector<Entry> entries() {
    std::lock_guard<std::mutex> hold(lock_);
    return entries_;
  }

 private:
  std::mutex lock_;
  std::vector<Entry> entries_;
};

}  // namespace tsln::log
