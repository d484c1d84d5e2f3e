// Log files: timestamped names, the file sink set-up and pruning of old files.
#include <errno.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/debug/error_report_attachments.h"
#include "base/file/file.h"
#include "base/log/log.h"
#include "base/log/log_internal.h"
#include "base/log/sinks.h"

namespace tsln::log {

namespace {

const Source kMainSource("Main");

// Names tried after the first when a log file of the same second exists already.
constexpr int kMaxNameSuffix = 1000;

constexpr size_t kKeptPerGroup = 15;
constexpr int64_t kMaxAgeSeconds = 14 * 24 * 3600;
constexpr int64_t kNanosPerSecond = 1000000000;

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

// The position of the extension's point in the last component of `path`, or npos.
size_t ExtensionPoint(const std::string& path) {
  size_t slash = path.rfind('/');
  size_t point = path.rfind('.');
  if (point == std::string::npos || (slash != std::string::npos && point < slash)) return std::string::npos;
  return point;
}

// `path` with `insert` placed before the extension of its last component.
std::string InsertBeforeExtension(const std::string& path, const std::string& insert) {
  size_t point = ExtensionPoint(path);
  if (point == std::string::npos) return path + insert;
  return path.substr(0, point) + insert + path.substr(point);
}

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool StartsWithIgnoringCase(const std::string& text, const std::string& prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (AsciiLower(text[i]) != AsciiLower(prefix[i])) return false;
  return true;
}

struct FolderEntries {
  std::vector<std::string> names;
};

bool CollectFile(const char*, const char* name, void* user, bool is_directory) {
  if (!is_directory) static_cast<FolderEntries*>(user)->names.push_back(name);
  return true;
}

}  // namespace

std::string TimestampedFileName(const std::string& path, int64_t unix_seconds) {
  time_t seconds = static_cast<time_t>(unix_seconds);
  struct tm calendar;
  char stamp[32] = "";
  if (gmtime_r(&seconds, &calendar)) strftime(stamp, sizeof(stamp), "%Y%m%dT%H%M%S", &calendar);
  // Only the file name's own extension counts: a point in a folder name is not one.
  return InsertBeforeExtension(path, std::string("-") + stamp);
}

std::string TimestampedFileName(const std::string& path) {
  return TimestampedFileName(path, static_cast<int64_t>(time(nullptr)));
}

bool IsLogFileName(const std::string& name) {
  static const char kSuffix[] = ".log";
  const size_t n = sizeof(kSuffix) - 1;
  if (name.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (AsciiLower(name[name.size() - n + i]) != kSuffix[i]) return false;
  return true;
}

std::string AddFileSink(const std::string& folder, const std::string& name) {
  const std::string first = TimestampedFileName(JoinPath(folder, name));
  // Two runs starting in the same second get the same name: the later one takes the next
  // free suffixed name instead of truncating the other's log.
  std::string path = first;
  auto sink = std::make_unique<FileSink>(path);
  for (int n = 1; !sink->IsOpen() && sink->open_error() == EEXIST && n <= kMaxNameSuffix; ++n) {
    std::string suffix(1, '-');
    suffix += std::to_string(n);
    path = InsertBeforeExtension(first, suffix);
    sink = std::make_unique<FileSink>(path);
  }
  if (!sink->IsOpen()) path = first;
  Halvorn::Debug::ErrorReportAttachments::Add(path);
  sink->Start();
  AddSink(sink.release());
  return path;
}

void RemoveOldLogs(const std::string& folder, const std::vector<std::string>& prefixes) {
  const int64_t now = SystemTimeSince2000();

  FolderEntries entries;
  if (!Halvorn::File::EnumerateDirectory(folder.c_str(), &entries, CollectFile, 0)) return;

  std::vector<std::string> doomed;
  std::map<size_t, std::vector<std::pair<int64_t, std::string>>> groups;
  for (const std::string& name : entries.names) {
    if (!IsLogFileName(name)) continue;
    size_t group = 0;
    while (group < prefixes.size() && !StartsWithIgnoringCase(name, prefixes[group])) ++group;
    if (group == prefixes.size()) continue;
    Halvorn::File::FileInfo info;
    if (!Halvorn::File::GetFileInfo(JoinPath(folder, name).c_str(), &info)) continue;
    // The last-write time in whole seconds (since 2000 here; only differences matter).
    int64_t modified = info.modification_time / kNanosPerSecond;
    if (info.modification_time < 0 && info.modification_time % kNanosPerSecond != 0) --modified;
    if (now - modified * kNanosPerSecond > kMaxAgeSeconds * kNanosPerSecond)
      doomed.push_back(name);
    else
      groups[group].emplace_back(modified, name);
  }
  for (auto& [group, files] : groups) {
    if (files.size() <= kKeptPerGroup) continue;
    std::sort(files.begin(), files.end());  // by time, ties by name
    for (size_t i = 0; i + kKeptPerGroup < files.size(); ++i) doomed.push_back(files[i].second);
  }
  for (const std::string& name : doomed) {
    TSLN_LOG(kMainSource, LEVEL_DEBUG) << "Removing old/extra log file: " << name;
    Halvorn::File::Delete(JoinPath(folder, name).c_str());  // a failure skips this file only
  }
}

}  // namespace tsln::log
