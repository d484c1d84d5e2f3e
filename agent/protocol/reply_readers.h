// Readers of the agent's replies: they pick a reply object (read by json::Reader) apart into the
// client's records. A missing or mistyped value leaves its field as it was. Where a reply must
// hold an object (an "operations" element, a session, a form section) and holds something else,
// the reader says so instead of throwing: the caller treats the reply as unreadable.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/records.h"
#include "base/json/elements.h"

namespace Agent {

// Removes blanks, tabs and line ends from both ends.
void TrimWhiteSpace(std::string& text);

// The reply's "error_details": its string members.
std::map<std::string, std::string> ReadErrorDetails(const json::Object& reply);
// The reply's "error_message" without white space at either end ("" when absent).
std::string ReadTrimmedErrorMessage(const json::Object& reply);

// The games list: (uid, link) of every member that is an object with a string "link", in
// order. Other members are skipped.
std::vector<std::pair<std::string, std::string>> ReadGamesList(const json::Object& reply);

// The whole status, read into `status` (a fresh record: keys that are absent keep its values).
void ReadGameStatus(const json::Object& reply, GameStatus& status);
// The status keys present in the reply replace the stored values that differ; true when
// anything changed.
bool MergeGameStatus(const json::Object& reply, GameStatus& status);

// The progress keys present replace the stored values that differ (the previous error takes the
// current one first); true when anything changed.
bool MergeProgress(const json::Object& reply, InstallProgressValues& progress);

// The status's "operations": (name, link) pairs. Elements whose first member is not a string are
// skipped; false (the list as far as read) when an element is not an object.
using OperationLinks = std::vector<std::pair<std::string, std::string>>;
bool ReadOperationLinks(const json::Object& reply, OperationLinks* links);

enum class FormRead {
  kRead,      // the form was read (perhaps only its first sections)
  kAbsent,    // the reply has no "form"
  kMistyped,  // the form, a section of it or a part a section needs is no object
};
// The reply's "form": the sections "eula", "tome_path", "game_dir" ("required_space_info"
// needed), "language" ("list" needed) and "authentication_key" in that order; the first that is
// missing ends the read, and it and the sections after it keep their values. Then "finalized"
// (false when absent).
FormRead ReadInstallForm(const json::Object& reply, InstallFormValues& form);

// The launch job's sessions: every member of the reply is a session object with "pid",
// "launch_path" and "launch_arguments" (one string, the session's only argument); sessions
// without a pid above 0 are dropped. The error keys every reply may carry ("error",
// "error_details", "error_message") are not sessions. False when a member is no object.
bool ReadGameSessions(const json::Object& reply, std::vector<GameSessionRef>* sessions);

// Change bits of MergeInstallSettings.
enum InstallSettingsChange : int {
  SETTINGS_RESTART_INSTALL = 1,  // the install or update must run again
  SETTINGS_RECORDED = 2,
};
// Merges the setup's settings object ("game_dir", "eula", "expansionLevel",
// "authentication_key", "primary_language", "add_language", "remove_language",
// "selected_locale", "selected_locale_audio", "shortcut", "tome_path" or "tome_torrent",
// "finalized", "force_interrupt") into the install settings; the change bits.
int MergeInstallSettings(const json::Object& settings, LocalRequestInfo& info);

}  // namespace Agent
