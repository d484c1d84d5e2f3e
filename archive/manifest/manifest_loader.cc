/*
 * Reads manifest text in three stages: parse it into items held privately, check them against each
 * other and the manifest, then move them in. Until the last stage the manifest's items are only
 * read, and the registry's frozen flag is restored on failure. Time slots, layouts and servers are
 * settled before the files that depend on them. Checks and additions are separate calls, so two
 * loads into one manifest must not overlap. Loading from a file only adds reading the whole text
 * first.
 */
#include "archive/manifest/manifest_loader.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "base/file/file.h"
#include "base/strings/string_util.h"

namespace Halvorn::Streaming {
namespace {

using namespace Manifests;

// Owns the items until they are moved into the manifest. The line map is keyed by item address,
// which stays the same when the vectors grow because they hold pointers.
struct Parsed {
  std::vector<std::unique_ptr<ServerItem>> servers;
  std::vector<std::unique_ptr<TimeSlotItem>> timeSlots;
  std::vector<std::unique_ptr<TransportLayout>> layouts;
  std::vector<std::unique_ptr<FileEntry>> files;
  std::map<const ManifestItem*, int> lines;
};

// Returns false so that callers can report and leave in one statement. Errors that belong to no
// line pass 0.
bool Fail(std::string* error, int line, const std::string& text) {
  if (error) {
    char prefix[48];
    std::snprintf(prefix, sizeof prefix, "manifest line %d: ", line);
    *error = prefix + text;
  }
  return false;
}

bool Parse(std::string_view text, Parsed* out, std::string* error) {
  // The item that takes the key lines. Empty lines do not reset it, so keys after one still belong
  // to the same item.
  ManifestItem* current = nullptr;
  std::string currentKind;
  int number = 0;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    // Without a final line break, end is the text's size and this steps past it, which ends the
    // loop after the last line.
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const bool keyLine = line[0] == '\t';
    const size_t eq = line.find('=');
    if (eq == std::string::npos) return Fail(error, number, "no '=' in \"" + line + "\"");
    // The first '=' splits the line, so a value may contain more of them. In "\tlocation=x" it is
    // at 9, and 8 characters from position 1 give "location".
    std::string key = line.substr(keyLine ? 1 : 0, eq - (keyLine ? 1 : 0));
    std::string value = line.substr(eq + 1);
    if (key.empty()) return Fail(error, number, "empty key");
    if (keyLine) {
      if (!current) return Fail(error, number, "key \"" + key + "\" outside an item");
      // False means either an unknown key or a bad value, hence the message shows both.
      if (!current->SetValue(key.c_str(), value.c_str())) {
        return Fail(error, number,
                    "key \"" + key + "\" with value \"" + value + "\" is not taken by " + currentKind + " \"" +
                        current->name + "\"");
      }
      continue;
    }
    if (value.empty()) return Fail(error, number, key + " without a name");
    using Halvorn::String::EqualNoCase;
    if (EqualNoCase(key.c_str(), "server")) {
      out->servers.push_back(std::make_unique<ServerItem>(value));
      current = out->servers.back().get();
    } else if (EqualNoCase(key.c_str(), "timeslot")) {
      out->timeSlots.push_back(std::make_unique<TimeSlotItem>(value));
      current = out->timeSlots.back().get();
    } else if (EqualNoCase(key.c_str(), "layout")) {
      out->layouts.push_back(std::make_unique<TransportLayout>(value));
      current = out->layouts.back().get();
    } else if (EqualNoCase(key.c_str(), "file")) {
      out->files.push_back(std::make_unique<FileEntry>(value));
      current = out->files.back().get();
    } else {
      return Fail(error, number, "unknown item kind \"" + key + "\"");
    }
    currentKind = key;
    // The header's line number, for the checks that run after the whole text is parsed.
    out->lines[current] = number;
  }
  return true;
}

// The local path of a file item: relative, no "..", joined to the root and made full.
bool LocalPathOf(const std::string& root, const std::string& name, std::string* out) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return false;
  size_t start = 0;
  // Compares whole components, so "a/../../escape" is refused but a name such as "..x" is not.
  while (start <= name.size()) {
    size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  std::string full;
  if (!StreamingFileRegistry::Normalise((root + "/" + name).c_str(), &full)) return false;
  // The path must be longer than the root and have a separator right after it: for root /srv/r,
  // both /srv/r itself and /srv/rest are refused.
  if (full.size() <= root.size() + 1 || full.compare(0, root.size(), root) != 0 || full[root.size()] != '/')
    return false;
  *out = full;
  return true;
}

template <class Items, class Known>
bool NoDuplicates(const Items& items, Known known, const Parsed& parsed, const char* kind, std::string* error) {
  std::set<std::string> seen;
  for (const auto& item : items) {
    // Names are compared with their case, unlike kinds and keys. A repeated name is reported at
    // the line of its second item.
    if (!seen.insert(item->name).second || known(item->name)) {
      return Fail(error, parsed.lines.at(item.get()), std::string(kind) + " \"" + item->name + "\" is there already");
    }
  }
  return true;
}

}  // namespace

bool LoadManifestText(ManifestInfo& manifest, std::string_view text, const ManifestLoadOptions& options,
                      std::string* error) {
  std::string root;
  // The root is normalised in the same way as the file paths, because LocalPathOf compares the two
  // as text.
  if (!StreamingFileRegistry::Normalise(options.localRoot.c_str(), &root)) {
    return Fail(error, 0, "the local root \"" + options.localRoot + "\" cannot be made full");
  }
  Parsed parsed;
  if (!Parse(text, &parsed, error)) return false;

  std::map<std::string, const TimeSlotItem*> slots;
  std::set<std::string> layouts, servers;
  if (!NoDuplicates(
          parsed.timeSlots, [&](const std::string& n) { return manifest.FindTimeSlot(n) != nullptr; }, parsed,
          "timeslot", error) ||
      !NoDuplicates(
          parsed.layouts, [&](const std::string& n) { return manifest.FindLayout(n) != nullptr; }, parsed, "layout",
          error) ||
      !NoDuplicates(
          parsed.servers, [&](const std::string& n) { return manifest.FindServer(n) != nullptr; }, parsed, "server",
          error)) {
    return false;
  }
  for (const auto& t : parsed.timeSlots) {
    // A missing weight is accepted and stays 0; a missing start is not.
    if (!t->hasStart) return Fail(error, parsed.lines[t.get()], "timeslot \"" + t->name + "\" has no start");
    slots[t->name] = t.get();
  }
  for (const auto& l : parsed.layouts) {
    if (l->blockSize <= 0) return Fail(error, parsed.lines[l.get()], "layout \"" + l->name + "\" has no block size");
    // A part that ends inside a block would cut the block from its digest: no read could check it.
    if (l->partSize > 0 && l->partSize % l->blockSize != 0) {
      return Fail(error, parsed.lines[l.get()],
                  "layout \"" + l->name + "\" has a part size that is not a multiple of its block size");
    }
    layouts.insert(l->name);
  }
  for (const auto& s : parsed.servers) {
    if (s->timeSlotIds.empty()) continue;
    // Removes the constructor's slot of 100 from 0:00. A server that names only a slot starting at
    // 8:30 therefore weighs 0 before that time.
    s->timeSlots.clear();
    for (const std::string& id : s->timeSlotIds) {
      // Slots of this text come first, then those of earlier loads. The count test keeps
      // operator[] from inserting a null entry.
      const TimeSlotItem* slot = slots.count(id) ? slots[id] : manifest.FindTimeSlot(id);
      if (!slot)
        return Fail(error, parsed.lines[s.get()], "server \"" + s->name + "\" names no timeslot \"" + id + "\"");
      s->timeSlots.push_back(slot->slot);
    }
    // Gives WeightAt the order it needs. Slots with equal starts keep the order of their
    // timeslotid lines, and the later one wins.
    std::stable_sort(s->timeSlots.begin(), s->timeSlots.end(),
                     [](const TimeSlot& a, const TimeSlot& b) { return a.start < b.start; });
  }
  for (const auto& s : parsed.servers) servers.insert(s->name);

  std::set<std::string> paths;
  StreamingFileRegistry& registry = manifest.registry();
  const bool wasFrozen = registry.frozen();
  // The checks below register nothing.
  registry.SetFrozen(true);
  // Failures from here on must leave through this, or the registry would stay frozen.
  auto failFile = [&](const FileEntry& f, const std::string& why) {
    registry.SetFrozen(wasFrozen);
    return Fail(error, parsed.lines[&f], "file \"" + f.name + "\" " + why);
  };
  for (const auto& f : parsed.files) {
    if (f->remoteName.empty()) return failFile(*f, "has no remotepath");
    if (!f->layoutName.empty() && !layouts.count(f->layoutName) && !manifest.FindLayout(f->layoutName)) {
      return failFile(*f, "names no layout \"" + f->layoutName + "\"");
    }
    for (const std::string& s : f->servers) {
      if (!servers.count(s) && !manifest.FindServer(s)) return failFile(*f, "names no server \"" + s + "\"");
    }
    if (!LocalPathOf(root, f->name, &f->localPath)) return failFile(*f, "does not lie inside the local root");
    // Below 0 means the path has no id yet. An existing id alone is no duplicate, since a path can
    // be registered without a file entry; HasFile decides.
    const int32_t id = registry.Lookup(f->localPath.c_str());
    // The set finds repeats within this text, which the frozen registry cannot. Paths are
    // normalised by now, so "g" and "./g" collide.
    if (!paths.insert(f->localPath).second || (id >= 0 && manifest.HasFile(id)))
      return failFile(*f, "is there already");
  }

  // Everything checked: into the manifest.
  for (auto& t : parsed.timeSlots) manifest.AddTimeSlot(std::move(t));
  for (auto& l : parsed.layouts) manifest.AddLayout(std::move(l));
  for (auto& s : parsed.servers) {
    // The location is read before the move, which leaves s null.
    manifest.serverList()->AddServer(s->location);
    manifest.AddServer(std::move(s));
  }
  // New paths need ids now, even if an earlier load froze the registry.
  registry.SetFrozen(false);
  for (auto& f : parsed.files) {
    // Points at the layout the manifest owns, which may come from an earlier load. The layouts
    // must already have been added.
    if (!f->layoutName.empty()) f->layout = manifest.FindLayout(f->layoutName);
    const int32_t id = registry.Lookup(f->localPath.c_str());
    manifest.AddFile(id, std::move(f));
  }
  // A registry that was frozen before stays so, whatever the option says.
  registry.SetFrozen(options.freezeRegistry || wasFrozen);
  return true;
}

bool LoadManifestFile(ManifestInfo& manifest, const char* path, const ManifestLoadOptions& options,
                      std::string* error) {
  namespace File = Halvorn::File;
  const std::string name = path ? path : "";
  File::StreamRecord* stream = nullptr;
  if (!File::Open(name.c_str(), File::kOpenRead | File::kOpenShareRead | File::kOpenExisting, &stream)) {
    return Fail(error, 0, "cannot open \"" + name + "\"");
  }
  File::FileInfo info;
  std::string text;
  // The size is tested before the buffer is made; the limit also keeps the cast to 32 bits below
  // exact. An empty file skips the read and loads as a manifest without items.
  bool ok = File::GetFileInfo(stream, &info) && info.size <= kMaxManifestBytes;
  if (ok) {
    text.resize(info.size);
    ok = info.size == 0 || File::ReadAt(stream, text.data(), 0, static_cast<uint32_t>(info.size));
  }
  File::Close(stream);
  if (!ok) return Fail(error, 0, "cannot read \"" + name + "\"");
  return LoadManifestText(manifest, text, options, error);
}

}  // namespace Halvorn::Streaming
