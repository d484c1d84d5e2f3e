/*
 * Builds the JSON texts the client posts. Each builder fills a json::Object key by key and passes
 * it to the local Write, so quoting and escaping are left to the writer and no builder pastes text
 * together. Registration takes two steps: ReadRegistrationText parses a given text into an object,
 * and RegistrationBody later copies that object, adds the uid if asked and writes it. The
 * functions share no state, so they can be called in any order.
 */
#include "agent/protocol/request_bodies.h"

#include "base/json/reader.h"
#include "base/json/writer.h"

namespace Agent {

namespace {

std::string Write(const json::Object& object) {
  std::string text;
  json::Writer::Write(object, text);
  return text;
}

// Keeps the order and any duplicates of the input; an empty vector gives an empty array, so
// callers that want no key at all must test for that first.
json::Array StringArray(const std::vector<std::string>& values) {
  json::Array array;
  for (const std::string& value : values) array.Insert(json::UnknownElement(value));
  return array;
}

}  // namespace

std::string UidBody(const std::string& uid) {
  json::Object body;
  body["uid"] = uid;
  return Write(body);
}

std::string OptInBody(bool opt_in) {
  json::Object body;
  body["opt_in_feedback"] = opt_in;
  return Write(body);
}

std::string BranchBody(const std::string& branch) {
  json::Object body;
  body["branch"] = branch;
  return Write(body);
}

const char* DatasetKindWord(int kind) { return kind == TOME_PATH ? "disk" : "torrent"; }

std::string FreshInstallBody(const std::string& uid, const std::string& patch_url, const std::string& product,
                             int dataset_kind, const std::string& dataset_value) {
  json::Object body;
  body["uid"] = uid;
  body["instructions_patch_url"] = patch_url;
  body["instructions_product"] = product;
  // The four entries are told apart by position, so an empty dataset value still takes its place:
  // ["disk","win","g",""].
  body["instructions_dataset"] = StringArray({DatasetKindWord(dataset_kind), "win", uid, dataset_value});
  return Write(body);
}

std::string InstallSettingsBody(const LocalRequestInfo& s) {
  json::Object body;
  // Unset options leave no key instead of an empty string or false. A default LocalRequestInfo
  // therefore gives just {"tome_torrent":""}.
  if (!s.install_folder.empty()) body["game_dir"] = s.install_folder;
  if (s.eula_accepted) body["eula"] = true;
  if (!s.primary_language.empty()) {
    // The primary language goes first and is skipped in the loop: deDE with {enUS, deDE, frFR}
    // gives deDE, enUS, frFR. Without a primary language the list is not sent at all.
    std::vector<std::string> languages{s.primary_language};
    for (const std::string& language : s.languages) {
      if (language != s.primary_language) languages.push_back(language);
    }
    body["language"] = StringArray(languages);
  }
  if (!s.selected_locale_audio.empty()) body["selected_locale_audio"] = s.selected_locale_audio;
  if (!s.selected_locale.empty()) body["selected_locale"] = s.selected_locale;
  if (!s.shortcut.empty()) body["shortcut"] = s.shortcut;
  if (!s.authentication_key.empty()) body["authentication_key"] = s.authentication_key;
  if (s.finalized) body["finalized"] = true;
  body[s.tome_kind == TOME_PATH ? "tome_path" : "tome_torrent"] = s.tome;
  return Write(body);
}

std::string LaunchBody(const std::string& uid, const std::vector<std::string>& arguments) {
  json::Object body;
  body["uid"] = uid;
  if (!arguments.empty()) body["launch_arguments"] = StringArray(arguments);
  return Write(body);
}

std::string BackfillBody(const std::string& uid, bool background_download) {
  json::Object body;
  body["uid"] = uid;
  body["background_download"] = background_download;
  return Write(body);
}

std::string ResumeBackfillBody() {
  json::Object body;
  body["paused"] = false;
  return Write(body);
}

std::string ShortcutBody(const std::string& uid, const std::string& title) {
  json::Object body;
  body["uid"] = uid;
  body["title"] = title;
  return Write(body);
}

std::string InstructionsText(const std::string& patch_url, const std::string& product, const std::string& locale_hint,
                             const std::string& region_hint, const std::string& install_folder) {
  json::Object body;
  body["instructions_patch_url"] = patch_url;
  if (!product.empty()) body["instructions_product"] = product;
  if (!locale_hint.empty()) body["primary_locale_hint"] = locale_hint;
  if (!region_hint.empty()) body["patch_region_hint"] = region_hint;
  std::string folder = install_folder;
  for (char& c : folder) {
    if (c == '\\') c = '/';
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  if (!folder.empty()) body["install_dir"] = folder;
  return Write(body);
}

bool ReadRegistrationText(const std::string& text, json::Object* request) {
  try {
    // Parsed into a local first, so the caller's object keeps its content when the reader throws.
    json::Object object;
    json::Reader::Read(text, object);
    *request = std::move(object);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::string RegistrationBody(const json::Object& request, const std::string& uid, bool send_uid) {
  // Works on a copy, so one request can be sent again with another uid. Without `send_uid`, a uid
  // already in the text goes out unchanged.
  json::Object body = request;
  if (send_uid) body["uid"] = uid;
  return Write(body);
}

}  // namespace Agent
