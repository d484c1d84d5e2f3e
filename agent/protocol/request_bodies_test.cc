/*
 * Checks the request builders against literal JSON. One table covers the single-call bodies, with
 * empty and full inputs side by side, and a second test follows a registration from text to object
 * to body. Compact brings each body into one layout first, so the comparisons depend on keys,
 * values and their order but not on the writer's spacing.
 */
#include "agent/protocol/request_bodies.h"

#include <string>

#include <gtest/gtest.h>

#include "testing/agent/mini_json.h"

namespace Agent {
namespace {

// Bodies are compared in the stand-in agent's compact form, whatever the writer's layout.
std::string Compact(const std::string& body) {
  // An empty result stands for text that could not be read as JSON. The check is not fatal, so the
  // remaining rows still run.
  const std::string compact = test_agent::CanonicalJson(body);
  EXPECT_FALSE(compact.empty()) << "no JSON: " << body;
  return compact;
}

TEST(RequestBodiesTest, Table) {
  // Every option is set here, as the counterpart of the default-constructed row. The primary
  // language sits in the middle of `languages` to show that it moves to the front and is not
  // repeated.
  LocalRequestInfo full;
  full.install_folder = "/opt/T";
  full.eula_accepted = true;
  full.primary_language = "deDE";
  full.languages = {"enUS", "deDE", "frFR"};
  full.selected_locale_audio = "enUS";
  full.selected_locale = "deDE";
  full.shortcut = "all";
  full.authentication_key = "k";
  full.finalized = true;
  full.tome_kind = TOME_PATH;
  full.tome = "/disc";
  full.expansion_level = 9;  // recorded, not sent
  struct Row {
    std::string body;
    const char* expected;
  } rows[] = {
      {UidBody("tessaline"), R"({"uid":"tessaline"})"},
      {UidBody("a\"b\\c"), R"({"uid":"a\"b\\c"})"},
      {OptInBody(true), R"({"opt_in_feedback":true})"},
      {BranchBody("qa"), R"({"branch":"qa"})"},
      {InstallSettingsBody(LocalRequestInfo()), R"({"tome_torrent":""})"},
      {InstallSettingsBody(full),
       R"({"game_dir":"/opt/T","eula":true,"language":["deDE","enUS","frFR"],"selected_locale_audio":"enUS",)"
       R"("selected_locale":"deDE","shortcut":"all","authentication_key":"k","finalized":true,"tome_path":"/disc"})"},
      {FreshInstallBody("tessaline", "http://patch", "tsln", TOME_TORRENT, "enUS"),
       R"({"uid":"tessaline","instructions_patch_url":"http://patch","instructions_product":"tsln",)"
       R"("instructions_dataset":["torrent","win","tessaline","enUS"]})"},
      {FreshInstallBody("g", "u", "", TOME_PATH, ""),
       R"({"uid":"g","instructions_patch_url":"u","instructions_product":"","instructions_dataset":["disk","win","g",""]})"},
      {LaunchBody("g", {}), R"({"uid":"g"})"},
      {LaunchBody("g", {"-a", "b c"}), R"({"uid":"g","launch_arguments":["-a","b c"]})"},
      {BackfillBody("g", false), R"({"uid":"g","background_download":false})"},
      {ResumeBackfillBody(), R"({"paused":false})"},
      {ShortcutBody("g", "My \"Game\""), R"({"uid":"g","title":"My \"Game\""})"},
      {InstructionsText("http://p", "", "", "", ""), R"({"instructions_patch_url":"http://p"})"},
      {InstructionsText("http://p?a=\"1\"", "tsln", "enUS", "EU", "C:\\Games\\T\\"),
       R"({"instructions_patch_url":"http://p?a=\"1\"","instructions_product":"tsln","primary_locale_hint":"enUS",)"
       R"("patch_region_hint":"EU","install_dir":"C:/Games/T"})"},
  };
  // The raw body is printed on failure, since the compared form hides the writer's layout.
  for (const Row& row : rows) EXPECT_EQ(Compact(row.body), row.expected) << row.body;
}

TEST(RequestBodiesTest, Registration) {
  json::Object request;
  // The text brings its own uid: it must survive when no uid is sent, and be replaced, not
  // doubled, when one is.
  ASSERT_TRUE(ReadRegistrationText(R"({"install_dir":"/opt/T","uid":"old"})", &request));
  EXPECT_EQ(Compact(RegistrationBody(request, "tessaline", false)), R"({"install_dir":"/opt/T","uid":"old"})");
  EXPECT_EQ(Compact(RegistrationBody(request, "tessaline", true)), R"({"install_dir":"/opt/T","uid":"tessaline"})");
  ASSERT_TRUE(ReadRegistrationText(R"({"install_dir":"/opt/T"})", &request));
  EXPECT_EQ(Compact(RegistrationBody(request, "tessaline", true)), R"({"install_dir":"/opt/T","uid":"tessaline"})");
  // An empty text, an array at the top level, an object cut short and a missing comma: each must
  // be refused.
  for (const char* text : {"", "[1]", "{\"a\":", "{\"install_dir\":\"x\" \"y\"}"}) {
    json::Object untouched;
    // The marker key shows that a failed read leaves the caller's object as it was.
    untouched["kept"] = true;
    EXPECT_FALSE(ReadRegistrationText(text, &untouched)) << text;
    EXPECT_EQ(untouched.Size(), 1u);
  }
}

}  // namespace
}  // namespace Agent
