// The items of a streaming manifest. A manifest's text is a sequence of items, each a header
// line "kind=name" followed by lines "\tkey=value", every line ending in CR LF. An item takes
// its keys through SetValue (keys compared ignoring case) and writes its text form through
// Write.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/time/time.h"

namespace Halvorn::Streaming {

// The timestamp of a time of day ("%d:%d", hours and minutes) on 2000-01-01 UTC.
Halvorn::Time::Timestamp TimeOfDay(const char* text);
// Now, as a time of day to the minute (UTC).
Halvorn::Time::Timestamp CurrentTimeOfDay();

namespace Manifests {

class ManifestItem {
 public:
  explicit ManifestItem(std::string itemName) : name(std::move(itemName)) {}
  virtual ~ManifestItem() = default;
  // False for a key the item does not know (the base knows none).
  virtual bool SetValue(const char* key, const char* value);
  // Appends the item's text form (the base writes nothing).
  virtual void Write(std::string* out) const;

  std::string name;
};

struct TimeSlot {
  Halvorn::Time::Timestamp start = 0;  // a time of day on 2000-01-01
  int32_t weight = 0;
};

class ServerItem final : public ManifestItem {
 public:
  explicit ServerItem(std::string itemName);
  // "location", "timeslotid" (appended), "maxretry", "candeactivate" (decimal, as atoi).
  bool SetValue(const char* key, const char* value) override;
  // "server=%s\r\n\tlocation=%s\r\n".
  void Write(std::string* out) const override;
  // The weight of the last slot that starts at or before t; 0 once the server is switched off.
  int32_t WeightAt(Halvorn::Time::Timestamp t) const;

  std::string location;
  std::vector<std::string> timeSlotIds;
  std::vector<TimeSlot> timeSlots;  // ascending start
  std::atomic<int32_t> selections{0};
  int32_t canDeactivate = 0;
  int32_t maxRetry = 10;
  std::atomic<uint8_t> enabled{1};
};

// How a file is stored on the servers: blocks of blockSize data bytes, each followed by the 32
// hexadecimal characters of its MD5, cut into part files of partSize data bytes.
class TransportLayout final : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  // "blocksize", "partsize" (decimal).
  bool SetValue(const char* key, const char* value) override;

  int32_t blockSize = 0;
  int32_t partSize = 0;
};

// One weight from a time of day on, named by servers' "timeslotid" lines.
class TimeSlotItem final : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  // "start" (H:MM), "weight" (decimal).
  bool SetValue(const char* key, const char* value) override;

  TimeSlot slot;
  bool hasStart = false;
};

class FileEntry final : public ManifestItem {
 public:
  using ManifestItem::ManifestItem;
  // "remotepath" (split into directory and name), "size", "tag", "layout" (a layout's name),
  // "server" (appended).
  bool SetValue(const char* key, const char* value) override;

  std::string remoteName;
  std::string remoteDirectory;
  std::string localPath;  // full path of the file as the local file system shows it
  uint64_t size = 0;
  const TransportLayout* layout = nullptr;  // null: stored whole, without check blocks
  std::string layoutName;
  uint8_t valid = 1;
  int32_t tag = 0;
  std::vector<std::string> servers;  // empty: every server
};

// Strict decimal parses (the whole text, no overflow).
bool ParseUnsigned64(const char* text, uint64_t* out);
bool ParseSigned32(const char* text, int32_t* out);

}  // namespace Manifests
}  // namespace Halvorn::Streaming
