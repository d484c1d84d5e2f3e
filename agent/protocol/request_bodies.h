// The bodies the client sends to the agent. Every body is a JSON object written by json::Writer,
// so any text (a uid, a folder, a title, a patch URL) arrives as it was given.
#pragma once

#include <string>
#include <vector>

#include "agent/protocol/records.h"
#include "base/json/elements.h"

namespace Agent {

// {"uid": uid}: the start of most operations and of an installed game's update.
std::string UidBody(const std::string& uid);
// POST "/agent": {"opt_in_feedback": value}.
std::string OptInBody(bool opt_in);
// POST "/game/" + uid: {"branch": branch}.
std::string BranchBody(const std::string& branch);

// The dataset kind word of an index: 1 "disk", anything else "torrent".
const char* DatasetKindWord(int kind);
// POST "/install" of a game that is not installed: "uid", "instructions_patch_url",
// "instructions_product", "instructions_dataset": [kind word, "win", uid, dataset value].
std::string FreshInstallBody(const std::string& uid, const std::string& patch_url, const std::string& product,
                             int dataset_kind, const std::string& dataset_value);

// The install options: "game_dir" (when set), "eula": true (when accepted), "language" (the
// primary language, then every other listed one; when a primary language is set),
// "selected_locale_audio", "selected_locale", "shortcut", "authentication_key" (each when set),
// "finalized": true (when set), then "tome_path" or "tome_torrent" by the tome kind, even empty.
std::string InstallSettingsBody(const LocalRequestInfo& settings);

// POST "/gamesession": "uid", and "launch_arguments" when there are any.
std::string LaunchBody(const std::string& uid, const std::vector<std::string>& arguments);

// POST "/backfill": {"uid": uid, "background_download": flag}.
std::string BackfillBody(const std::string& uid, bool background_download);
// A background download that stopped with an error is resumed with {"paused": false}.
std::string ResumeBackfillBody();

// POST "/createshortcut": {"uid": uid, "title": title}.
std::string ShortcutBody(const std::string& uid, const std::string& title);

// The registration text of a registration with instructions: "instructions_patch_url", then
// "instructions_product", "primary_locale_hint", "patch_region_hint" and "install_dir", each
// when not empty. The install folder is given with forward slashes and without a trailing one.
std::string InstructionsText(const std::string& patch_url, const std::string& product, const std::string& locale_hint,
                             const std::string& region_hint, const std::string& install_folder);
// A registration text read as a JSON object; false when it is none.
bool ReadRegistrationText(const std::string& text, json::Object* request);
// POST "/register": the request object, with "uid" set when `send_uid`.
std::string RegistrationBody(const json::Object& request, const std::string& uid, bool send_uid);

}  // namespace Agent
