#pragma once

// The download data: a JSON stamp the download service writes into the program's certificate
// table ("session", "expires_at", "client_id", "user_agent_override", all strings). The worker
// reads it at start, hands it on in Base64 to relaunched copies and the desktop application,
// and takes the session and the analytics client id from it.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/elements.h"

namespace Wickstart {

class EmbeddedData {
 public:
  // Reads and parses the stamp of this program's own file.
  EmbeddedData();
  // Parses a stamp text at a given time (milliseconds since 1970).
  EmbeddedData(const std::string& stamp_text, uint64_t now_unix_ms);

  bool expired() const { return expired_; }
  // The stamp's text; empty when there is none, it is no valid JSON, malformed or expired.
  const std::string& raw_text() const { return raw_text_; }

  // A string member; empty when the stamp is not in use, the member is absent or no string.
  std::string Get(const std::string& key) const;
  // The raw text in Base64 (4 * ((n + 2) / 3) characters); empty when there is no raw text.
  std::string GetEncodedText() const;

 private:
  void Parse(const std::string& text, uint64_t now_unix_ms);

  bool expired_ = false;
  std::string raw_text_;
  json::Object object_;
};

// Whether the stamp's "expires_at" (decimal milliseconds since 1970, as a string) has passed at
// `now_unix_ms`: false without the member; none when the member is no string or no such number.
std::optional<bool> IsEmbeddedDataExpired(const json::Object& object, uint64_t now_unix_ms);

// The wall clock in milliseconds since 1970 (the 100-ns system time cut to milliseconds).
uint64_t CurrentUnixMilliseconds();

}  // namespace Wickstart
