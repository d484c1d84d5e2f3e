/*
 * Copies the values of a parsed reply object into the client's records through typed readers whose
 * result says whether a value was there. The status, progress and settings merges share one
 * template that stores only a value that differs and raises the caller's flag, so a value sent
 * again counts as no change. Form sections are instead filled in a copy and stored whole, one
 * after another until one fails. The readers of operations and sessions append to the caller's
 * vector, while the games list comes back as a new one. Nothing is held between calls; what
 * outlasts a reply is in the record passed in.
 */
#include "agent/protocol/reply_readers.h"

#include <algorithm>

#include "base/json/member_readers.h"

namespace Agent {

namespace {

// Reads a value with one of the typed readers into a temporary; when present and different from
// the target, the target takes it and `changed` is set.
template <class T, class Read>
void Merge(const json::Object& object, const char* name, T& target, bool& changed, Read read) {
  // The copy starts from the stored value, so a reader that fills only part of a record keeps the
  // rest: a "shared_container_info" with just "uids" leaves the subpath alone. When the reader
  // returns false the target is untouched, whatever happened to the copy.
  T value = target;
  if (!read(object, name, value)) return;
  if (value == target) return;
  target = std::move(value);
  changed = true;
}

void MergeString(const json::Object& o, const char* name, std::string& target, bool& changed) {
  Merge(o, name, target, changed, JsonReadString);
}
void MergeBool(const json::Object& o, const char* name, bool& target, bool& changed) {
  Merge(o, name, target, changed, JsonReadBool);
}
void MergeInt(const json::Object& o, const char* name, int& target, bool& changed) {
  Merge(o, name, target, changed, JsonReadInt);
}
void MergeInt64(const json::Object& o, const char* name, int64_t& target, bool& changed) {
  Merge(o, name, target, changed, JsonReadInt64);
}
void MergeDouble(const json::Object& o, const char* name, double& target, bool& changed) {
  Merge(o, name, target, changed, JsonReadDouble);
}
void MergeStrings(const json::Object& o, const char* name, std::vector<std::string>& target, bool& changed) {
  Merge(o, name, target, changed, JsonReadStringArray);
}
void MergeInt64s(const json::Object& o, const char* name, std::vector<int64_t>& target, bool& changed) {
  Merge(o, name, target, changed, JsonReadInt64Array);
}

// "patch on demand" 0, "client update" 1; any other text leaves the method.
bool ReadUpdateMethod(const json::Object& object, const std::string& name, int& method) {
  std::string text;
  if (!JsonReadString(object, name, text)) return false;
  if (text == "patch on demand") {
    method = UPDATE_PATCH_ON_DEMAND;
  } else if (text == "client update") {
    method = UPDATE_CLIENT;
  } else {
    return false;
  }
  return true;
}

// Replaces the whole map instead of adding to it. An object without string members gives an empty
// map and still returns true, while an absent object leaves the old entries. From
// {"disk":"C","n":1} only "disk" remains.
bool ReadDetails(const json::Object& object, const std::string& name, std::map<std::string, std::string>& out) {
  const json::Object* details = json::FindObjectMember(object, name);
  if (!details) return false;
  out.clear();
  for (const auto& member : *details) {
    if (member.element.IsString()) out[member.name] = member.element.GetString();
  }
  return true;
}

bool ReadSharedContainer(const json::Object& object, const std::string& name, SharedContainer& out) {
  const json::Object* info = json::FindObjectMember(object, name);
  if (!info) return false;
  JsonReadString(*info, "subpath", out.subpath);
  std::vector<std::string> uids;
  if (JsonReadStringArray(*info, "uids", uids)) out.uids = std::move(uids);
  return true;
}

// "binaries": name to {"relative_path", "relative_path_64", "launch_arguments"}; members that are
// no objects are skipped.
bool ReadBinaries(const json::Object& object, std::map<std::string, GameBinary>& out) {
  const json::Object* binaries = json::FindObjectMember(object, "binaries");
  if (!binaries) return false;
  out.clear();
  for (const auto& member : *binaries) {
    if (!member.element.IsObject()) continue;
    const json::Object& entry = member.element.GetObject();
    // Each entry starts blank, so a path or argument list missing from the reply ends up empty and
    // is not taken from the stored entry of the same name.
    GameBinary binary;
    JsonReadString(entry, "relative_path", binary.relative_path);
    JsonReadString(entry, "relative_path_64", binary.relative_path_64);
    std::vector<std::string> arguments;
    if (JsonReadStringArray(entry, "launch_arguments", arguments)) binary.launch_arguments = std::move(arguments);
    out[member.name] = std::move(binary);
  }
  return true;
}

// The entry "" from the top-level launch keys; false when none of them is present.
bool ReadTopLevelBinary(const json::Object& object, GameBinary& out) {
  bool any = false;
  GameBinary binary;
  // The |= form runs the reader even after an earlier one succeeded; a short-circuiting || would
  // skip the later path.
  any |= JsonReadString(object, "binary_launch_path", binary.relative_path);
  any |= JsonReadString(object, "binary_launch_path64", binary.relative_path_64);
  std::vector<std::string> arguments;
  if (JsonReadStringArray(object, "launch_arguments", arguments)) {
    binary.launch_arguments = std::move(arguments);
    any = true;
  }
  if (any) out = std::move(binary);
  return any;
}

// The keys a full read and a merge share, but the binaries.
template <class Apply>
void ForEachStatusKey(const json::Object& reply, GameStatus& status, Apply&& apply) {
  // The type of the field picks the overload of `apply`, and with it the kind of JSON value
  // accepted. The update method and the shared container need readers of their own, so the callers
  // handle them separately.
  apply("install_dir", status.install_folder);
  apply("local_version", status.local_version);
  apply("current_version", status.current_version);
  apply("selected_locale", status.selected_locale);
  apply("supports_multibox", status.supports_multibox);
  apply("playable", status.playable);
  apply("needs_rebase", status.needs_rebase);
  apply("background_download_available", status.background_download_available);
  apply("background_download_complete", status.background_download_complete);
  apply("download_complete", status.download_complete);
  apply("patch_application_complete", status.patch_application_complete);
  apply("display_locales", status.display_locales);
  apply("installed_locales", status.installed_locales);
  apply("last_played", status.last_played);
  apply("update_progress", status.update_progress);
  apply("branch", status.branch);
  (void)reply;
}

// Serves as `apply` for ForEachStatusKey. It holds references to the reply and the caller's flag
// and must not outlive them. The overloads take non-const references, which rules out conversions:
// a status field of another type, such as int, does not compile until it gets an overload.
struct StatusMerger {
  const json::Object& reply;
  bool& changed;
  void operator()(const char* name, std::string& v) const { MergeString(reply, name, v, changed); }
  void operator()(const char* name, bool& v) const { MergeBool(reply, name, v, changed); }
  void operator()(const char* name, std::vector<std::string>& v) const { MergeStrings(reply, name, v, changed); }
  void operator()(const char* name, int64_t& v) const { MergeInt64(reply, name, v, changed); }
  void operator()(const char* name, double& v) const { MergeDouble(reply, name, v, changed); }
};

// A form section read into a copy; only a section read whole replaces the stored one.
enum class Section { kRead, kMissing, kMistyped };

// Hands `fill` a copy of the stored values. Keys absent from the section therefore keep what was
// stored, and a fill that gives up halfway leaves no trace in `target`. The result tells a missing
// section or part from one of the wrong kind, which the form read treats differently.
template <class Values, class Fill>
Section ReadSection(const json::Object& form, const char* name, Values& target, Fill fill) {
  auto it = form.Find(name);
  if (it == form.end()) return Section::kMissing;
  if (!it->element.IsObject()) return Section::kMistyped;
  Values values = target;
  const Section read = fill(it->element.GetObject(), values);
  if (read == Section::kRead) target = std::move(values);
  return read;
}

Section FillEula(const json::Object& o, InstallFormValues::Eula& eula) {
  JsonReadString(o, "url", eula.url);
  JsonReadBool(o, "eula", eula.accepted);
  JsonReadInt(o, "error", eula.error);
  return Section::kRead;
}

Section FillTome(const json::Object& o, InstallFormValues::Tome& tome) {
  JsonReadString(o, "tome_path", tome.tome_path);
  JsonReadString(o, "tome_dir", tome.tome_folder);
  JsonReadString(o, "tome_torrent", tome.tome_torrent);
  JsonReadInt(o, "error", tome.error);
  return Section::kRead;
}

// The nested space object is required and checked first. Without it the section counts as missing
// even when other keys are there, so a section of just {"game_dir":"/new"} does not change the
// stored folder.
Section FillGameDir(const json::Object& o, InstallFormValues::GameDir& dir) {
  auto space = o.Find("required_space_info");
  if (space == o.end()) return Section::kMissing;
  if (!space->element.IsObject()) return Section::kMistyped;
  JsonReadInt64(space->element.GetObject(), "size", dir.required_size);
  JsonReadInt(space->element.GetObject(), "state", dir.required_state);
  JsonReadInt(o, "error", dir.error);
  JsonReadInt(o, "warning", dir.warning);
  JsonReadString(o, "default", dir.default_folder);
  JsonReadString(o, "dirname", dir.folder_name);
  JsonReadBool(o, "replace_install", dir.replace_install);
  JsonReadString(o, "game_dir", dir.folder);
  return Section::kRead;
}

Section FillLanguage(const json::Object& o, InstallFormValues::Language& language) {
  std::vector<std::string> list;
  // The choices are the one required key here. A failed read counts as missing, not as mistyped,
  // so the form read ends at this section without calling the reply unreadable.
  if (!JsonReadStringArray(o, "list", list)) return Section::kMissing;
  language.choices = std::move(list);
  std::vector<std::string> values;
  if (JsonReadStringArray(o, "default", values)) language.defaults = values;
  if (JsonReadStringArray(o, "language", values)) language.selected = values;
  JsonReadInt(o, "error", language.error);
  return Section::kRead;
}

Section FillAuthentication(const json::Object& o, InstallFormValues::Authentication& authentication) {
  std::vector<std::string> urls;
  if (JsonReadStringArray(o, "url", urls)) authentication.urls = std::move(urls);
  JsonReadString(o, "authentication_key", authentication.key);
  JsonReadInt(o, "error", authentication.error);
  return Section::kRead;
}

bool IsErrorKey(const std::string& name) {
  return name == "error" || name == "error_details" || name == "error_message";
}

}  // namespace

void TrimWhiteSpace(std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const size_t first = text.find_first_not_of(blanks);
  // Empty text and text made of blanks alone both end here as an empty string.
  if (first == std::string::npos) {
    text.clear();
    return;
  }
  // Cutting the end does not move the index in `first`, so it still holds for the second erase.
  // "\t disk  gone \n" becomes "disk  gone", its inner blanks kept.
  text.erase(text.find_last_not_of(blanks) + 1);
  text.erase(0, first);
}

// Compares field by field, so a field added to GameStatus is ignored here until it is listed. As
// the shared container is left out, MergeGameStatus can report a change between two records that
// this comparison calls the same.
bool GameStatus::SameReport(const GameStatus& o) const {
  return installed == o.installed && playable == o.playable && download_complete == o.download_complete &&
         patch_application_complete == o.patch_application_complete &&
         background_download_complete == o.background_download_complete &&
         background_download_available == o.background_download_available && needs_rebase == o.needs_rebase &&
         update_method == o.update_method && update_progress == o.update_progress &&
         install_folder == o.install_folder && local_version == o.local_version &&
         current_version == o.current_version && supports_multibox == o.supports_multibox &&
         selected_locale == o.selected_locale && display_locales == o.display_locales &&
         installed_locales == o.installed_locales && binaries == o.binaries && branch == o.branch &&
         last_played == o.last_played;
}

std::map<std::string, std::string> ReadErrorDetails(const json::Object& reply) {
  std::map<std::string, std::string> details;
  ReadDetails(reply, "error_details", details);
  return details;
}

// The trimming happens only here; MergeProgress stores the same key as it was sent, blanks
// included.
std::string ReadTrimmedErrorMessage(const json::Object& reply) {
  std::string message;
  JsonReadString(reply, "error_message", message);
  TrimWhiteSpace(message);
  return message;
}

std::vector<std::pair<std::string, std::string>> ReadGamesList(const json::Object& reply) {
  std::vector<std::pair<std::string, std::string>> games;
  for (const auto& member : reply) {
    if (!member.element.IsObject()) continue;
    std::string link;
    if (JsonReadString(member.element.GetObject(), "link", link)) games.emplace_back(member.name, link);
  }
  return games;
}

void ReadGameStatus(const json::Object& reply, GameStatus& status) {
  bool ignored = false;
  ForEachStatusKey(reply, status, StatusMerger{reply, ignored});
  ReadUpdateMethod(reply, "update_method", status.update_method);
  ReadBinaries(reply, status.binaries);
  GameBinary top;
  // Must come after ReadBinaries, which clears the map and would drop this entry again. It also
  // replaces an entry of the same name listed in the reply's own map.
  if (ReadTopLevelBinary(reply, top)) status.binaries[""] = std::move(top);
  ReadSharedContainer(reply, "shared_container_info", status.shared_container);
}

// All steps raise one flag, so the result is true when at least one stored value differed. The
// binaries cannot go through Merge, because two places in the reply, the "binaries" object and the
// top-level launch keys, make up one stored map.
bool MergeGameStatus(const json::Object& reply, GameStatus& status) {
  bool changed = false;
  ForEachStatusKey(reply, status, StatusMerger{reply, changed});
  Merge(reply, "update_method", status.update_method, changed, ReadUpdateMethod);
  Merge(reply, "shared_container_info", status.shared_container, changed, ReadSharedContainer);
  // The binaries: the reply's map (or the stored one) with the entry "" rebuilt from the
  // top-level launch keys, when any of these is present.
  std::map<std::string, GameBinary> binaries = status.binaries;
  const bool listed = ReadBinaries(reply, binaries);
  GameBinary top;
  const bool top_level = ReadTopLevelBinary(reply, top);
  if (listed || top_level) {
    // The top-level entry goes even when nothing replaces it: a reply with "binaries" but no
    // launch keys leaves the named entries only. Comparing the finished maps afterwards keeps a
    // rebuilt but equal entry from counting as a change.
    binaries.erase("");
    if (top_level) binaries[""] = std::move(top);
    if (binaries != status.binaries) {
      status.binaries = std::move(binaries);
      changed = true;
    }
  }
  return changed;
}

bool MergeProgress(const json::Object& reply, InstallProgressValues& p) {
  // Must come before the reads, which may overwrite the error. It runs on each call, with or
  // without an "error" key: with 801 stored, a reply with error 0 gives previous 801 and current
  // 0, and the next reply turns the previous error to 0 as well. This step never raises the flag.
  p.previous_error = p.error;
  bool changed = false;
  MergeInt(reply, "state", p.state, changed);
  MergeInt(reply, "error", p.error, changed);
  Merge(reply, "error_details", p.error_details, changed, ReadDetails);
  MergeDouble(reply, "progress", p.progress, changed);
  MergeDouble(reply, "playable_progress", p.playable_progress, changed);
  MergeInt(reply, "time_playable", p.time_playable, changed);
  MergeInt(reply, "time_complete", p.time_complete, changed);
  MergeInt(reply, "download_rate", p.download_rate, changed);
  MergeInt64(reply, "download_remaining", p.download_remaining, changed);
  MergeString(reply, "error_message", p.error_message, changed);
  Merge(reply, "thresholds", p.thresholds, changed, JsonReadDoubleArray);
  MergeBool(reply, "paused", p.paused, changed);
  MergeBool(reply, "update_applied", p.update_applied, changed);
  MergeBool(reply, "critical_update", p.critical_update, changed);
  MergeInt64(reply, "size", p.size, changed);
  MergeInt64s(reply, "download_total", p.download_total, changed);
  MergeInt64s(reply, "download_current", p.download_current, changed);
  MergeInt64s(reply, "update_total", p.update_total, changed);
  MergeInt64s(reply, "update_current", p.update_current, changed);
  return changed;
}

bool ReadOperationLinks(const json::Object& reply, OperationLinks* links) {
  auto it = reply.Find("operations");
  if (it == reply.end() || !it->element.IsArray()) return true;
  for (const json::UnknownElement& element : it->element.GetArray()) {
    if (!element.IsObject()) return false;
    const json::Object& operation = element.GetObject();
    // An empty object has no first member, so it must be skipped before begin() is dereferenced.
    if (operation.Empty()) continue;
    const json::Object::Member& first = *operation.begin();
    if (!first.element.IsString()) continue;
    links->emplace_back(first.name, first.element.GetString());
  }
  return true;
}

FormRead ReadInstallForm(const json::Object& reply, InstallFormValues& form) {
  auto it = reply.Find("form");
  if (it == reply.end()) return FormRead::kAbsent;
  if (!it->element.IsObject()) return FormRead::kMistyped;
  const json::Object& o = it->element.GetObject();
  // In order; the first section missing ends the read.
  Section read = ReadSection(o, "eula", form.eula, FillEula);
  // Each section is tried only while the ones before it were read, so the order is part of the
  // result. Sections already stored stay stored when a later one fails, even if the result is
  // kMistyped.
  if (read == Section::kRead) read = ReadSection(o, "tome_path", form.tome, FillTome);
  if (read == Section::kRead) read = ReadSection(o, "game_dir", form.game_dir, FillGameDir);
  if (read == Section::kRead) read = ReadSection(o, "language", form.language, FillLanguage);
  if (read == Section::kRead) read = ReadSection(o, "authentication_key", form.authentication, FillAuthentication);
  if (read == Section::kMistyped) return FormRead::kMistyped;
  // A form read to its end sets the flag anew: the reset turns an absent "finalized" into false,
  // since JsonReadBool then leaves its target alone. A form that ends at a missing section keeps
  // the old flag and still returns kRead.
  if (read == Section::kRead) {
    form.finalized = false;
    JsonReadBool(o, "finalized", form.finalized);
  }
  return FormRead::kRead;
}

bool ReadGameSessions(const json::Object& reply, std::vector<GameSessionRef>* sessions) {
  for (const auto& member : reply) {
    // The error keys are passed over before the kind check, because a number under "error" would
    // otherwise make the whole reply unreadable.
    if (IsErrorKey(member.name)) continue;
    if (!member.element.IsObject()) return false;
    const json::Object& o = member.element.GetObject();
    int pid = 0;
    // An unusable pid drops this session only and the read goes on, whereas a member that is no
    // object ends it with false, leaving the sessions found so far in the list.
    if (!JsonReadInt(o, "pid", pid) || pid <= 0) continue;
    GameSessionRef session(new GameSession());
    session->process_id = pid;
    JsonReadString(o, "launch_path", session->launch_path);
    std::string argument;
    if (JsonReadString(o, "launch_arguments", argument)) session->arguments.push_back(argument);
    sessions->push_back(session);
  }
  return true;
}

// Applies the settings key by key and gathers the change bits: 1, 2, or 3 for both. A key counts
// only when it differs from the stored value, so sending the stored folder again gives 0.
int MergeInstallSettings(const json::Object& s, LocalRequestInfo& info) {
  constexpr int kBoth = SETTINGS_RESTART_INSTALL | SETTINGS_RECORDED;
  int bits = 0;
  bool changed = false;
  auto merge_string = [&](const char* name, std::string& target, int change) {
    // The merge functions raise this flag but never clear it. Without the reset, one change would
    // add the bits of the keys checked after it.
    changed = false;
    MergeString(s, name, target, changed);
    if (changed) bits |= change;
  };
  merge_string("game_dir", info.install_folder, kBoth);
  changed = false;
  MergeBool(s, "eula", info.eula_accepted, changed);
  if (changed) bits |= SETTINGS_RESTART_INSTALL;
  changed = false;
  MergeInt(s, "expansionLevel", info.expansion_level, changed);
  if (changed) bits |= SETTINGS_RECORDED;
  merge_string("authentication_key", info.authentication_key, SETTINGS_RESTART_INSTALL);
  merge_string("primary_language", info.primary_language, kBoth);
  std::string language;
  // The search keeps this step from adding a duplicate, and the removal below erases a single
  // match.
  if (JsonReadString(s, "add_language", language) &&
      std::find(info.languages.begin(), info.languages.end(), language) == info.languages.end()) {
    info.languages.push_back(language);
    bits |= kBoth;
  }
  // Runs after the addition, so a language named by both keys ends up absent, with both bits set.
  if (JsonReadString(s, "remove_language", language)) {
    auto it = std::find(info.languages.begin(), info.languages.end(), language);
    if (it != info.languages.end()) {
      info.languages.erase(it);
      bits |= kBoth;
    }
  }
  merge_string("selected_locale", info.selected_locale, kBoth);
  merge_string("selected_locale_audio", info.selected_locale_audio, kBoth);
  merge_string("shortcut", info.shortcut, kBoth);
  // When both keys are there, "tome_path" is used and "tome_torrent" is ignored.
  const char* tome_key = s.Find("tome_path") != s.end()      ? "tome_path"
                         : s.Find("tome_torrent") != s.end() ? "tome_torrent"
                                                             : nullptr;
  if (tome_key != nullptr) {
    merge_string(tome_key, info.tome, kBoth);
    const int kind = std::string(tome_key) == "tome_path" ? TOME_PATH : TOME_TORRENT;
    // The kind is compared on its own because the text may be equal: going from torrent "t" to
    // path "t" changes no text but still gives both bits.
    if (info.tome_kind != kind) {
      info.tome_kind = kind;
      bits |= kBoth;
    }
  }
  changed = false;
  MergeBool(s, "finalized", info.finalized, changed);
  if (changed) bits |= kBoth;
  bool force = false;
  // The forced restart counts only when nothing else changed. With a new expansion level in the
  // same object the result is 2, not 3, because `bits` is no longer 0.
  if (bits == 0 && JsonReadBool(s, "force_interrupt", force) && force) bits |= SETTINGS_RESTART_INSTALL;
  return bits;
}

}  // namespace Agent
