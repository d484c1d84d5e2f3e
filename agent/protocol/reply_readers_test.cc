/*
 * Feeds the reply readers literal JSON and compares the records they fill. Most tests walk a table
 * whose rows hold a reply and the expected outcome. Each row works on a new or freshly copied
 * record, so no row sees what another left behind, and a failed check in a table prints the row's
 * reply. Many starting records hold values unlike the defaults, because keeping a stored value
 * matters as much as taking a new one.
 */
#include "agent/protocol/reply_readers.h"

#include <string>

#include <gtest/gtest.h>

#include "agent/protocol/reply_test_util.h"

namespace Agent {
namespace {

using testing_util::ReadReply;

// The top-level launch keys leave out the 64-bit path and one "binaries" member is a number, so
// besides the plain values this covers a partly filled entry and a skipped one.
TEST(ReplyReadersTest, GameStatusFullRead) {
  GameStatus status;
  ReadGameStatus(
      ReadReply(R"({"install_dir":"/g","local_version":"1.1","current_version":"1.2","selected_locale":"deDE",
      "supports_multibox":true,"playable":true,"needs_rebase":true,"background_download_available":true,
      "background_download_complete":true,"download_complete":true,"patch_application_complete":true,
      "display_locales":["deDE","enUS"],"installed_locales":["deDE"],"last_played":1700000000123,
      "update_progress":0.5,"branch":"ptr","update_method":"patch on demand",
      "binaries":{"game":{"relative_path":"bin/g","relative_path_64":"bin64/g","launch_arguments":["-a","-b"]},
                  "tool":5},
      "binary_launch_path":"top","launch_arguments":["-t"],
      "shared_container_info":{"subpath":"shared","uids":["a","b"]}})"),
      status);
  EXPECT_EQ(status.install_folder, "/g");
  EXPECT_EQ(status.local_version, "1.1");
  EXPECT_EQ(status.current_version, "1.2");
  EXPECT_EQ(status.selected_locale, "deDE");
  EXPECT_TRUE(status.supports_multibox && status.playable && status.needs_rebase);
  EXPECT_TRUE(status.background_download_available && status.background_download_complete);
  EXPECT_TRUE(status.download_complete && status.patch_application_complete);
  EXPECT_EQ(status.display_locales, (std::vector<std::string>{"deDE", "enUS"}));
  EXPECT_EQ(status.installed_locales, std::vector<std::string>{"deDE"});
  // The value does not fit into 32 bits, so this also checks that the field goes through the
  // 64-bit reader.
  EXPECT_EQ(status.last_played, 1700000000123);
  EXPECT_EQ(status.update_progress, 0.5);
  EXPECT_EQ(status.branch, "ptr");
  EXPECT_EQ(status.update_method, UPDATE_PATCH_ON_DEMAND);
  // The size has to be checked before the lookups below, because operator[] adds a missing name
  // and would change it. The two entries are "game" and the one built from the top-level keys.
  ASSERT_EQ(status.binaries.size(), 2u);  // "tool" is no object
  EXPECT_EQ(status.binaries["game"], (GameBinary{"bin/g", "bin64/g", {"-a", "-b"}}));
  EXPECT_EQ(status.binaries[""], (GameBinary{"top", "", {"-t"}}));
  EXPECT_EQ(status.shared_container, (SharedContainer{"shared", {"a", "b"}}));
  EXPECT_FALSE(status.installed);  // not a key: the poll sets it
  EXPECT_FALSE(status.has_data);
}

TEST(ReplyReadersTest, UpdateMethodAndMistypedValuesKeepTheStoredOnes) {
  struct Row {
    const char* reply;
    int method;
  } rows[] = {
      {R"({})", UPDATE_CLIENT},
      {R"({"update_method":"other"})", UPDATE_CLIENT},
      {R"({"update_method":7})", UPDATE_CLIENT},
      {R"({"update_method":"patch on demand"})", UPDATE_PATCH_ON_DEMAND},
      {R"({"update_method":"client update"})", UPDATE_CLIENT},
  };
  for (const Row& row : rows) {
    GameStatus status;
    // A new record holds UPDATE_UNKNOWN, so starting from UPDATE_CLIENT tells keeping the stored
    // method apart from falling back to the default.
    status.update_method = UPDATE_CLIENT;
    status.branch = "main";
    const json::Object reply = ReadReply(row.reply);
    ReadGameStatus(reply, status);
    EXPECT_EQ(status.update_method, row.method) << row.reply;
    GameStatus merged;
    merged.update_method = UPDATE_CLIENT;
    // The full read calls ReadUpdateMethod directly and the merge calls it through Merge, so each
    // row is run through both.
    MergeGameStatus(reply, merged);
    EXPECT_EQ(merged.update_method, row.method) << row.reply;
  }
  GameStatus status;
  status.branch = "main";
  // A number for a string, a string for a bool and a string for an array: each value is refused by
  // its reader, so no field changes and the merge returns false.
  EXPECT_FALSE(MergeGameStatus(ReadReply(R"({"branch":5,"playable":"yes","display_locales":"enUS"})"), status));
  EXPECT_EQ(status.branch, "main");
}

// The stored map has a named entry and a top-level one, so the rows show which of them a reply
// replaces, drops or leaves. The first row reports a change only because of its branch.
TEST(ReplyReadersTest, StatusMergeBinaries) {
  GameStatus stored;
  stored.binaries["game"] = GameBinary{"g", "g64", {}};
  stored.binaries[""] = GameBinary{"old", "old64", {"-o"}};
  struct Row {
    const char* reply;
    bool changed;
    std::map<std::string, GameBinary> binaries;
  } rows[] = {
      // No launch key: the map stays.
      {R"({"branch":"x"})", true, stored.binaries},
      // Only the 64-bit path: the entry "" is rebuilt, its 32-bit path empty.
      {R"({"binary_launch_path64":"new64"})", true, {{"game", {"g", "g64", {}}}, {"", {"", "new64", {}}}}},
      // The same entry again: no change.
      {R"({"binary_launch_path":"old","binary_launch_path64":"old64","launch_arguments":["-o"]})", false,
       stored.binaries},
      // "binaries" alone replaces the named entries and drops "".
      {R"({"binaries":{"game":{"relative_path":"h"}}})", true, {{"game", {"h", "", {}}}}},
  };
  for (const Row& row : rows) {
    GameStatus status = stored;
    EXPECT_EQ(MergeGameStatus(ReadReply(row.reply), status), row.changed) << row.reply;
    EXPECT_EQ(status.binaries, row.binaries) << row.reply;
  }
}

TEST(ReplyReadersTest, ProgressMerge) {
  InstallProgressValues progress;
  // The record starts blank and the values sent differ from it, so the merge returns true.
  // "download_remaining" and "size" are too large for 32 bits, and the number under "n" must be
  // dropped from the details.
  EXPECT_TRUE(MergeProgress(ReadReply(R"({"state":1001,"error":801,"error_details":{"disk":"C","n":1},
      "progress":0.25,"playable_progress":0.5,"time_playable":10,"time_complete":20,"download_rate":300,
      "download_remaining":5000000000,"error_message":" full ","thresholds":[0.1,0.9],"paused":true,
      "update_applied":true,"critical_update":true,"size":6000000000,"download_total":[1,2],
      "download_current":[3],"update_total":[4],"update_current":[5,6]})"),
                            progress));
  EXPECT_EQ(progress.state, 1001);
  EXPECT_EQ(progress.error, 801);
  // The previous error took the value held before this reply, 0, and not the 801 just read.
  EXPECT_EQ(progress.previous_error, 0);
  EXPECT_EQ(progress.error_details, (std::map<std::string, std::string>{{"disk", "C"}}));
  EXPECT_EQ(progress.progress, 0.25);
  EXPECT_EQ(progress.playable_progress, 0.5);
  EXPECT_EQ(progress.time_playable, 10);
  EXPECT_EQ(progress.time_complete, 20);
  EXPECT_EQ(progress.download_rate, 300);
  EXPECT_EQ(progress.download_remaining, 5000000000);
  // The blanks stay, since only ReadTrimmedErrorMessage removes them.
  EXPECT_EQ(progress.error_message, " full ");
  EXPECT_EQ(progress.thresholds, (std::vector<double>{0.1, 0.9}));
  EXPECT_TRUE(progress.paused && progress.update_applied && progress.critical_update);
  EXPECT_EQ(progress.size, 6000000000);
  EXPECT_EQ(progress.download_total, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(progress.download_current, std::vector<int64_t>{3});
  EXPECT_EQ(progress.update_total, std::vector<int64_t>{4});
  EXPECT_EQ(progress.update_current, (std::vector<int64_t>{5, 6}));
  // The same values again change nothing, but the previous error follows the current one.
  EXPECT_FALSE(MergeProgress(ReadReply(R"({"state":1001,"error":801})"), progress));
  // This moved from 0 to 801 although the merge returned false: saving the old error does not
  // count as a change.
  EXPECT_EQ(progress.previous_error, 801);
  EXPECT_TRUE(MergeProgress(ReadReply(R"({"error":0})"), progress));
  // The old error is saved before the new 0 is read, so the previous error is still 801 while the
  // current one is cleared. The state was not sent and stays 1001.
  EXPECT_EQ(progress.previous_error, 801);
  EXPECT_EQ(progress.error, 0);
  EXPECT_EQ(progress.state, 1001);
}

// The rows tell gaps that are passed over from replies that cannot be read. A first member that is
// a number, an empty element or an "operations" that is an object still gives true, while an
// element that is no object gives false and keeps the links read before it. Of an element with two
// members only the first becomes a link.
TEST(ReplyReadersTest, OperationLinks) {
  struct Row {
    const char* reply;
    bool ok;
    OperationLinks links;
  } rows[] = {
      {R"({})", true, {}},
      {R"({"operations":[{"install":"/jobs/1"},{"version":"/jobs/2","x":"y"}]})",
       true,
       {{"install", "/jobs/1"}, {"version", "/jobs/2"}}},
      {R"({"operations":[{"install":5},{},{"update":"/jobs/3"}]})", true, {{"update", "/jobs/3"}}},
      // An element that is no object: the reply cannot be read (it used to end the process).
      {R"({"operations":[1]})", false, {}},
      {R"({"operations":[{"install":"/jobs/1"},"x"]})", false, {{"install", "/jobs/1"}}},
      {R"({"operations":{"install":"/jobs/1"}})", true, {}},
  };
  for (const Row& row : rows) {
    OperationLinks links;
    EXPECT_EQ(ReadOperationLinks(ReadReply(row.reply), &links), row.ok) << row.reply;
    EXPECT_EQ(links, row.links) << row.reply;
  }
}

// A form with all five sections, its values chosen unlike the defaults. The "finalized" part must
// keep this exact line break and indent, because a later test cuts it out by its text.
constexpr char kForm[] = R"({"form":{
    "eula":{"url":"https://eula","eula":true,"error":701},
    "tome_path":{"tome_path":"/t","tome_dir":"/td","tome_torrent":"tt","error":3},
    "game_dir":{"default":"/opt","dirname":"T","game_dir":"/opt/T","error":800,"warning":1,"replace_install":true,
                "required_space_info":{"size":5000000000,"state":1009}},
    "language":{"default":["enUS"],"list":["deDE","enUS"],"language":["enUS"],"error":704},
    "authentication_key":{"url":["https://key"],"authentication_key":"k","error":705},
    "finalized":true}})";

TEST(ReplyReadersTest, InstallFormWhole) {
  InstallFormValues form;
  // Each section carries its own error number, so a value stored in the wrong section would show
  // in the checks below.
  ASSERT_EQ(ReadInstallForm(ReadReply(kForm), form), FormRead::kRead);
  EXPECT_EQ(form.eula.url, "https://eula");
  EXPECT_TRUE(form.eula.accepted);
  EXPECT_EQ(form.eula.error, 701);
  EXPECT_EQ(form.tome.tome_path, "/t");
  EXPECT_EQ(form.tome.tome_folder, "/td");
  EXPECT_EQ(form.tome.tome_torrent, "tt");
  EXPECT_EQ(form.game_dir.default_folder, "/opt");
  EXPECT_EQ(form.game_dir.folder_name, "T");
  EXPECT_EQ(form.game_dir.folder, "/opt/T");
  EXPECT_EQ(form.game_dir.error, 800);
  EXPECT_EQ(form.game_dir.warning, 1);
  EXPECT_TRUE(form.game_dir.replace_install);
  EXPECT_EQ(form.game_dir.required_size, 5000000000);
  EXPECT_EQ(form.game_dir.required_state, 1009);
  EXPECT_EQ(form.language.defaults, std::vector<std::string>{"enUS"});
  EXPECT_EQ(form.language.choices, (std::vector<std::string>{"deDE", "enUS"}));
  EXPECT_EQ(form.language.selected, std::vector<std::string>{"enUS"});
  EXPECT_EQ(form.language.error, 704);
  EXPECT_EQ(form.authentication.urls, std::vector<std::string>{"https://key"});
  EXPECT_EQ(form.authentication.key, "k");
  EXPECT_EQ(form.authentication.error, 705);
  EXPECT_TRUE(form.finalized);
}

// `before` marks the later sections with "kept" values that no row may change. In the second row
// "/new" is present but must not be stored, because the section lacks its required part. The
// mistyped rows show that a failed read leaves the later sections alone too.
TEST(ReplyReadersTest, InstallFormStopsAtTheFirstMissingSection) {
  InstallFormValues before;
  before.game_dir.folder = "/kept";
  before.language.choices = {"kept"};
  before.authentication.key = "kept";
  before.finalized = true;
  struct Row {
    const char* reply;
    FormRead result;
    bool game_dir_read;
  } rows[] = {
      // No "game_dir": it and everything after it keep their values.
      {R"({"form":{"eula":{"eula":true},"tome_path":{},"language":{"list":["x"]},"authentication_key":{}}})",
       FormRead::kRead, false},
      // "game_dir" without its "required_space_info" counts as missing.
      {R"({"form":{"eula":{},"tome_path":{},"game_dir":{"game_dir":"/new"},"language":{"list":["x"]}}})",
       FormRead::kRead, false},
      {R"({})", FormRead::kAbsent, false},
      // Wrong kinds where an object is needed: unreadable.
      {R"({"form":[1]})", FormRead::kMistyped, false},
      {R"({"form":{"eula":5}})", FormRead::kMistyped, false},
      {R"({"form":{"eula":{},"tome_path":{},"game_dir":{"required_space_info":true}}})", FormRead::kMistyped, false},
  };
  for (const Row& row : rows) {
    InstallFormValues form = before;
    EXPECT_EQ(ReadInstallForm(ReadReply(row.reply), form), row.result) << row.reply;
    EXPECT_EQ(form.game_dir.folder, "/kept") << row.reply;
    EXPECT_EQ(form.language.choices, std::vector<std::string>{"kept"}) << row.reply;
    EXPECT_EQ(form.authentication.key, "kept") << row.reply;
    // The flag stays true even for the rows that return kRead, since it is reset only once all
    // five sections were read.
    EXPECT_TRUE(form.finalized) << row.reply;
  }
  // A form read to its end without "finalized" is not finalized.
  InstallFormValues form = before;
  std::string whole = kForm;
  // The count 22 is the length of the text removed: a comma, a line break, four spaces, the 11
  // characters of the quoted key, a colon and "true". If the text were not found, replace would
  // throw std::out_of_range.
  whole.replace(whole.find(",\n    \"finalized\":true"), 22, "");
  ASSERT_EQ(ReadInstallForm(ReadReply(whole), form), FormRead::kRead);
  // `before` had the flag set, so false here proves the reset and not just a default.
  EXPECT_FALSE(form.finalized);
}

// Pids of 0, below 0 or absent drop their session without failing the read, and the number under
// "error" is passed over. The last row ends at the array under "t" but keeps the session with pid
// 1 read before it.
TEST(ReplyReadersTest, GameSessions) {
  struct Row {
    const char* reply;
    bool ok;
    std::vector<int> pids;
  } rows[] = {
      {R"({})", true, {}},
      {R"({"a":{"pid":10,"launch_path":"/p","launch_arguments":"-x -y"},"b":{"pid":0},"c":{"pid":-3},"d":{}})",
       true,
       {10}},
      {R"({"error":0,"s":{"pid":7}})", true, {7}},
      {R"({"s":5})", false, {}},
      {R"({"s":{"pid":1},"t":[2]})", false, {1}},
  };
  for (const Row& row : rows) {
    std::vector<GameSessionRef> sessions;
    EXPECT_EQ(ReadGameSessions(ReadReply(row.reply), &sessions), row.ok) << row.reply;
    std::vector<int> pids;
    for (const GameSessionRef& session : sessions) pids.push_back(session->process_id);
    EXPECT_EQ(pids, row.pids) << row.reply;
  }
  std::vector<GameSessionRef> sessions;
  ReadGameSessions(ReadReply(R"({"a":{"pid":10,"launch_path":"/p","launch_arguments":"-x -y"}})"), &sessions);
  // An ASSERT, not an EXPECT, because indexing an empty vector in the next lines would be
  // undefined.
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->launch_path, "/p");
  EXPECT_EQ(sessions[0]->arguments, std::vector<std::string>{"-x -y"});  // one argument, as given
}

TEST(ReplyReadersTest, ErrorKeysAndGamesList) {
  // The details keep only the string member, and the message loses its outer white space but not
  // the two blanks inside. In the games list below, "b" has no link, "c" is no object and the link
  // of "d" is a number, so only "a" and "e" remain, in the order of the reply.
  const json::Object reply = ReadReply(R"({"error_details":{"a":"1","b":2},"error_message":"\t disk  gone \n"})");
  EXPECT_EQ(ReadErrorDetails(reply), (std::map<std::string, std::string>{{"a", "1"}}));
  EXPECT_EQ(ReadTrimmedErrorMessage(reply), "disk  gone");
  EXPECT_EQ(ReadTrimmedErrorMessage(ReadReply("{}")), "");
  EXPECT_EQ(ReadGamesList(ReadReply(R"({"a":{"link":"/game/a"},"b":{},"c":5,"d":{"link":3},"e":{"link":"/x"}})")),
            (std::vector<std::pair<std::string, std::string>>{{"a", "/game/a"}, {"e", "/x"}}));
}

TEST(ReplyReadersTest, InstallSettingsChangeBits) {
  constexpr int kBoth = SETTINGS_RESTART_INSTALL | SETTINGS_RECORDED;
  // The base holds a folder, a language and a tome, so a row can send either the stored value,
  // which gives 0, or another one. Its tome kind is the default TOME_TORRENT, which is why "t"
  // gives 0 as "tome_torrent" and both bits as "tome_path".
  LocalRequestInfo base;
  base.install_folder = "/g";
  base.languages = {"enUS"};
  base.tome = "t";
  struct Row {
    const char* settings;
    int bits;
  } rows[] = {
      {R"({})", 0},
      {R"({"game_dir":"/g"})", 0},
      {R"({"game_dir":"/h"})", kBoth},
      {R"({"eula":true})", SETTINGS_RESTART_INSTALL},
      {R"({"expansionLevel":3})", SETTINGS_RECORDED},
      {R"({"authentication_key":"k"})", SETTINGS_RESTART_INSTALL},
      {R"({"primary_language":"deDE"})", kBoth},
      {R"({"add_language":"enUS"})", 0},
      {R"({"add_language":"frFR"})", kBoth},
      {R"({"remove_language":"frFR"})", 0},
      {R"({"remove_language":"enUS"})", kBoth},
      {R"({"selected_locale":"deDE"})", kBoth},
      {R"({"selected_locale_audio":"deDE"})", kBoth},
      {R"({"shortcut":"none"})", kBoth},
      {R"({"tome_torrent":"t"})", 0},
      {R"({"tome_torrent":"u"})", kBoth},
      {R"({"tome_path":"t"})", kBoth},  // same text, other kind
      {R"({"finalized":true})", kBoth},
      {R"({"force_interrupt":true})", SETTINGS_RESTART_INSTALL},
      {R"({"force_interrupt":false})", 0},
      {R"({"expansionLevel":3,"force_interrupt":true})", SETTINGS_RECORDED},
  };
  for (const Row& row : rows) {
    // Each row needs its own copy, because the merge writes into the record and a later row would
    // then find its value already stored.
    LocalRequestInfo info = base;
    EXPECT_EQ(MergeInstallSettings(ReadReply(row.settings), info), row.bits) << row.settings;
  }
  // The table checks only the bits; this checks the stored values when several keys arrive in one
  // object. The new language goes behind the one already there, and the tome takes both its text
  // and its kind from "tome_path".
  LocalRequestInfo info = base;
  MergeInstallSettings(ReadReply(R"({"tome_path":"/disc","add_language":"frFR","game_dir":"/x","eula":true})"), info);
  EXPECT_EQ(info.tome_kind, TOME_PATH);
  EXPECT_EQ(info.tome, "/disc");
  EXPECT_EQ(info.languages, (std::vector<std::string>{"enUS", "frFR"}));
  EXPECT_EQ(info.install_folder, "/x");
  EXPECT_TRUE(info.eula_accepted);
}

}  // namespace
}  // namespace Agent
