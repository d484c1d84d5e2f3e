/*
 * Turns a stamp text into either a usable set of members or nothing. Both constructors go through
 * Parse, which checks the JSON first, then the expiry, and stores the text and the parsed object
 * together only after both pass. A non-empty raw_text_ is therefore the mark of a stamp in use,
 * and Get and GetEncodedText test it before doing any work.
 */
#include "setup/download_data/embedded_data.h"

#include <charconv>

#include "base/json/reader.h"
#include "base/util/small_utils.h"
#include "platform/clock.h"
#include "setup/download_data/certificate_reader.h"
#include "setup/main_log.h"

namespace Wickstart {

EmbeddedData::EmbeddedData() { Parse(ReadSignatureEmbeddedText(), CurrentUnixMilliseconds()); }

EmbeddedData::EmbeddedData(const std::string& stamp_text, uint64_t now_unix_ms) { Parse(stamp_text, now_unix_ms); }

void EmbeddedData::Parse(const std::string& text, uint64_t now_unix_ms) {
  if (text.empty()) return;
  json::Object object;
  try {
    json::Reader::Read(text, object);
  } catch (const json::Exception&) {
    MainLog(3, "Ignoring the download data: it is no valid JSON");
    return;
  }
  // Three outcomes: none is malformed, true is expired and false is usable. Only the expired one
  // sets expired_, so a caller can tell it from the rest.
  const std::optional<bool> expired = IsEmbeddedDataExpired(object, now_unix_ms);
  if (!expired) {
    // The stamp lies in the part of the file the signature does not cover: a bad one is
    // ignored rather than stopping the run.
    MainLog(3, "Ignoring the download data: its expiry is not a number of milliseconds");
    return;
  }
  if (*expired) {
    expired_ = true;
    MainLog(1, "The download data has expired");
    return;
  }
  raw_text_ = text;
  object_ = std::move(object);
}

std::string EmbeddedData::Get(const std::string& key) const {
  if (raw_text_.empty()) return std::string();
  auto it = object_.Find(key);
  if (it == object_.end() || !it->element.IsString()) return std::string();
  return it->element.GetString();
}

std::string EmbeddedData::GetEncodedText() const {
  if (expired_ || raw_text_.empty()) return std::string();
  // Every started group of three bytes takes four characters: 16 bytes give 4 * (18 / 3) = 24.
  std::string out(4 * ((raw_text_.size() + 2) / 3), '\0');
  size_t length = out.size();
  if (!Base64Encode(out.data(), &length, raw_text_.data(), raw_text_.size())) return std::string();
  out.resize(length);
  return out;
}

std::optional<bool> IsEmbeddedDataExpired(const json::Object& object, uint64_t now_unix_ms) {
  auto it = object.Find("expires_at");
  if (it == object.end()) return false;
  if (!it->element.IsString()) return std::nullopt;
  const std::string& text = it->element.GetString();
  uint64_t expires = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), expires);
  // The number must fill the whole string: "12x" stops early, "-1" fails to parse and
  // 18446744073709551616 is out of range.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  // now (100-ns units) >= expires * 10,000, compared in milliseconds so that no product overflows.
  return now_unix_ms >= expires;
}

uint64_t CurrentUnixMilliseconds() { return (platform::WallFileTime() - platform::kFileTimeUnixEpoch) / 10000; }

}  // namespace Wickstart
