/*
 * Turns the key and value strings of a manifest into typed fields, and times of day into
 * comparable timestamps. The loader makes an item from its header line, feeds it the key lines
 * through SetValue and gives up at the first false, so a refused value may leave the item half
 * filled. Slot starts and the current time are put on the same fixed date, which lets WeightAt
 * compare them directly.
 */
#include "archive/manifest/manifest_items.h"

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "archive/partial/storage_clock.h"
#include "base/strings/string_util.h"

namespace Halvorn::Streaming {

namespace {

bool Is(const char* key, const char* name) { return Halvorn::String::EqualNoCase(key, name); }

// The C library's atoi, without its undefined overflow: out-of-range values are clamped.
int32_t AtoI(const char* text) {
  // Text that starts with no number gives 0 and trailing text is ignored, so "3x" gives 3.
  const long long v = std::strtoll(text ? text : "", nullptr, 10);
  return static_cast<int32_t>(v < INT32_MIN ? INT32_MIN : v > INT32_MAX ? INT32_MAX : v);
}

}  // namespace

Halvorn::Time::Timestamp TimeOfDay(const char* text) {
  int hour = 0, minute = 0;
  // A part that does not parse keeps its 0, so "8" means 8:00.
  if (text) std::sscanf(text, "%d:%d", &hour, &minute);
  Halvorn::Time::Calendar c;
  c.hour = hour;
  c.minute = minute;
  return Halvorn::Time::FromCalendar(c);
}

Halvorn::Time::Timestamp CurrentTimeOfDay() {
  Halvorn::Time::Calendar now;
  Halvorn::Time::ToCalendar(Halvorn::Storage::ClockNow(), &now);
  Halvorn::Time::Calendar c;
  c.hour = now.hour;
  c.minute = now.minute;
  return Halvorn::Time::FromCalendar(c);
}

namespace Manifests {

bool ParseUnsigned64(const char* text, uint64_t* out) {
  if (!text || !*text) return false;
  const char* end = text + std::strlen(text);
  // Parsing stops at the first character that is no digit, so "12x" fails the end test; a number
  // too large for the type fails on r.ec.
  auto r = std::from_chars(text, end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

bool ParseSigned32(const char* text, int32_t* out) {
  if (!text || !*text) return false;
  const char* end = text + std::strlen(text);
  auto r = std::from_chars(text, end, *out);
  return r.ec == std::errc() && r.ptr == end;
}

bool ManifestItem::SetValue(const char*, const char*) { return false; }
void ManifestItem::Write(std::string*) const {}

ServerItem::ServerItem(std::string itemName) : ManifestItem(std::move(itemName)) {
  timeSlots.push_back({TimeOfDay("0:00"), 100});
}

bool ServerItem::SetValue(const char* key, const char* value) {
  if (Is(key, "location")) {
    location = value ? value : "";
  } else if (Is(key, "timeslotid")) {
    timeSlotIds.emplace_back(value ? value : "");
  } else if (Is(key, "maxretry")) {
    maxRetry = AtoI(value);
  } else if (Is(key, "candeactivate")) {
    canDeactivate = AtoI(value);
  } else {
    return false;
  }
  return true;
}

void ServerItem::Write(std::string* out) const {
  out->append("server=").append(name).append("\r\n\tlocation=").append(location).append("\r\n");
}

int32_t ServerItem::WeightAt(Halvorn::Time::Timestamp t) const {
  int32_t result = 0;
  for (const TimeSlot& slot : timeSlots) {
    // Needs ascending starts: the scan stops at the first later slot and keeps the weight before
    // it. With 100 from 0:00 and 0 from 12:00, 9:00 gives 100. A time before the first slot gives
    // 0; nothing carries over from the previous evening.
    if (slot.start > t || enabled.load(std::memory_order_relaxed) == 0) break;
    result = slot.weight;
  }
  return result;
}

bool TransportLayout::SetValue(const char* key, const char* value) {
  if (Is(key, "blocksize")) return ParseSigned32(value, &blockSize);
  if (Is(key, "partsize")) return ParseSigned32(value, &partSize);
  return false;
}

bool TimeSlotItem::SetValue(const char* key, const char* value) {
  if (Is(key, "start")) {
    int hour = -1, minute = -1;
    char rest = 0;
    // The %c catches trailing text: "8:30" converts two fields, "8:30x" three and "8" one.
    if (!value || std::sscanf(value, "%d:%d%c", &hour, &minute, &rest) != 2 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59) {
      return false;
    }
    slot.start = TimeOfDay(value);
    hasStart = true;
    return true;
  }
  if (Is(key, "weight")) return ParseSigned32(value, &slot.weight) && slot.weight >= 0;
  return false;
}

bool FileEntry::SetValue(const char* key, const char* value) {
  if (Is(key, "remotepath")) {
    const std::string path = value ? value : "";
    const size_t slash = path.find_last_of('/');
    // The slash stays with the directory, so directory + name is the remote path again:
    // "content/a.bin" becomes "content/" and "a.bin".
    remoteDirectory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    remoteName = slash == std::string::npos ? path : path.substr(slash + 1);
    return !remoteName.empty();
  }
  if (Is(key, "size")) return ParseUnsigned64(value, &size);
  if (Is(key, "tag")) return ParseSigned32(value, &tag);
  if (Is(key, "layout")) {
    layoutName = value ? value : "";
    return !layoutName.empty();
  }
  if (Is(key, "server")) {
    servers.emplace_back(value ? value : "");
    return !servers.back().empty();
  }
  return false;
}

}  // namespace Manifests
}  // namespace Halvorn::Streaming
