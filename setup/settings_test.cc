/*
 * Checks how settings documents load, how texts in braces are translated and how service settings
 * are overridden. A failed load can't be seen in the record directly, because the next Get loads
 * the program's own resource; the tests tell the two sources apart by their values, such as "P"
 * from a test document and "mesk" from the resource. Tests that need a particular document make
 * their own Settings object, since a successful load is final. The service tests also change the
 * process environment and the process-wide settings.
 */
#include "setup/settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json/elements.h"
#include "setup/log_capture_test_support.h"
#include "setup/service_settings.h"
#include "setup/string_table.h"
#include "setup/text_compiler_test_support.h"

namespace Wickstart {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

// The four required members without the outer braces, so that a case can append optional members
// before closing the object.
const char kRequired[] =
    "\"BaseSetupName\": \"B\", \"ProductUid\": \"U\", \"ClientProductCode\": \"C\", "
    "\"ProductCode\": \"P\"";

TEST(SettingsTest, BuiltInDocument) {
  Settings& settings = Settings::Instance();
  const SettingsRecord& r = settings.Get();
  EXPECT_TRUE(r.initialized);
  EXPECT_EQ(r.base_setup_name, "Corvale-Setup");
  EXPECT_EQ(r.client_product_code, "Tza");
  EXPECT_EQ(r.product_code, "mesk");
  EXPECT_EQ(r.product_uid, "mesk");
  EXPECT_EQ(r.default_locale, "");
  EXPECT_EQ(r.default_region, "");
  EXPECT_FALSE(r.is_launcher);
  EXPECT_FALSE(r.is_tool);
  EXPECT_FALSE(r.has_locale_specific_uid);
  EXPECT_FALSE(r.has_interstitial_screen);
  // Tied to the built-in resource: adding or removing a map entry there changes this count.
  EXPECT_EQ(r.resource_map.size(), 5u);
  EXPECT_EQ(settings.GetProductCode(), "mesk");
  std::string value;
  ASSERT_TRUE(settings.LookupResource("PRODUCT_ART", value));
  EXPECT_EQ(value, "corvale_background.png");
  EXPECT_FALSE(settings.LookupResource("Nope", value));
}

TEST(SettingsTest, DocumentTable) {
  struct Case {
    const char* what;
    std::string document;
    bool ok;
    // Called only for rows with ok set, so failing rows leave it null.
    void (*check)(const SettingsRecord&);
  };
  const Case cases[] = {
      {"only the required keys: a setup, not a tool", std::string("{") + kRequired + "}", true,
       [](const SettingsRecord& r) {
         EXPECT_FALSE(r.is_launcher);
         EXPECT_FALSE(r.is_tool);
         EXPECT_TRUE(r.resource_map.empty());
         EXPECT_EQ(r.product_code, "P");
       }},
      {"every optional key",
       std::string("{") + kRequired +
           ", \"IsLauncher\": true, \"IsPyrelleTool\": true, \"HasLocaleSpecificUid\": true, "
           "\"DefaultLocale\": \"deDE\", \"DefaultRegion\": \"EU\", \"resource_map\": {\"a\": \"1\"}}",
       true,
       [](const SettingsRecord& r) {
         EXPECT_TRUE(r.is_launcher);
         EXPECT_TRUE(r.is_tool);
         EXPECT_TRUE(r.has_locale_specific_uid);
         EXPECT_EQ(r.default_locale, "deDE");
         EXPECT_EQ(r.default_region, "EU");
         EXPECT_EQ(r.resource_map.at("a"), "1");
       }},
      {"a number in the resource map fails the whole load",
       std::string("{") + kRequired + ", \"resource_map\": {\"a\": \"1\", \"b\": 2}}", false, nullptr},
      {"a wrongly typed optional key fails", std::string("{") + kRequired + ", \"IsLauncher\": 1}", false, nullptr},
      {"a wrongly typed required key fails",
       "{\"BaseSetupName\": 1, \"ProductUid\": \"U\", \"ClientProductCode\": \"C\", "
       "\"ProductCode\": \"P\"}",
       false, nullptr},
      {"a missing required key fails",
       "{\"BaseSetupName\": \"B\", \"ProductUid\": \"U\", \"ClientProductCode\": \"C\"}", false, nullptr},
      {"broken JSON fails", "{\"BaseSetupName\": ", false, nullptr},
      {"an empty text fails", "", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each row: once a load has succeeded, InitializeFromText returns at once and
    // would ignore the next document.
    Settings settings;
    settings.InitializeFromText(c.document);
    if (c.ok) {
      const SettingsRecord& r = settings.Get();
      EXPECT_TRUE(r.initialized);
      c.check(r);
    } else {
      // The failed load leaves the defaults; the next access loads again (here the
      // program's own resource, which succeeds).
      const SettingsRecord& r = settings.Get();
      EXPECT_TRUE(r.initialized);
      EXPECT_EQ(r.product_code, "mesk");
    }
  }
}

// The two documents fail in different ways. The first lacks two keys and logs a line for each. In
// the second the wrong type throws at the first required key, before the others are looked at, so
// no "Missing Setting" line appears. The exact list also proves that the last Get loads nothing.
TEST(SettingsTest, LogLinesOfLoads) {
  testing_support::LogCapture log;
  Settings settings;
  settings.InitializeFromText("{\"BaseSetupName\": \"B\", \"ClientProductCode\": \"C\"}");
  settings.InitializeFromText("{\"BaseSetupName\": 3}");
  EXPECT_EQ(settings.Get().product_code, "mesk");  // loads again, from the resource
  EXPECT_EQ(settings.Get().product_code, "mesk");  // and not again
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "I [Main] Initializing settings",
                             "I [Main] Missing Setting: ProductUid",
                             "I [Main] Missing Setting: ProductCode",
                             "E [Main] Failed to parse settings",
                             "I [Main] Initializing settings",
                             "E [Main] Failed to parse settings",
                             "I [Main] Initializing settings",
                             "I [Main] Successfully initialized settings",
                         }));
}

TEST(SettingsTest, ConcurrentFirstAccess) {
  Settings settings;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // All four threads may find the flag unset and call Initialize; the first to get the mutex
    // loads, and the others find the flag set under it. The lambda refers to the local settings,
    // so the threads must be joined before it goes.
    threads.emplace_back([&] { EXPECT_EQ(settings.Get().product_code, "mesk"); });
  }
  for (std::thread& t : threads) t.join();
}

TEST(TranslateTextTest, Table) {
  // The expected texts are English, while the table otherwise starts in the locale of the user's
  // language.
  SelectStringTableLocale("enUS");
  struct Case {
    const char* text;
    const char* expected;
  };
  // The rows take each way out of Translate: a string table text, a resource map value, an unknown
  // key that keeps its braces, and texts that are no key because they are too short, lack a brace
  // or begin with a space.
  const Case cases[] = {
      {"{WindowTitle_Setup}", "Corvale Setup"},
      {"{WindowTitle_Launcher}", "Corvale Launcher"},
      {"{Install_Header}", "Corvale Installation"},
      {"{PRODUCT_ART}", "corvale_background.png"},
      {"{Btn_Cancel}", "Cancel"},
      {"{No_Such_Key}", "{No_Such_Key}"},
      {"{}", "{}"},
      {"{x}", "{x}"},
      {"plain", "plain"},
      {"{Btn_Cancel", "{Btn_Cancel"},
      {" {Btn_Cancel}", " {Btn_Cancel}"},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TranslateText(c.text), c.expected) << c.text;
  }
}

TEST(TranslateTextTest, MapThatLeadsBackToItselfEnds) {
  Settings settings;
  settings.InitializeFromText(std::string("{") + kRequired +
                              ", \"resource_map\": {\"A\": \"{B}\", \"B\": \"{A}\", \"C\": \"{C}\"}}");
  // The text alternates between "{A}" at even depths and "{B}" at odd ones. At depth 16 the map is
  // no longer asked, and the string table, which has no "A", gives back "{A}".
  EXPECT_EQ(TranslateText("{A}", settings), "{A}");
  EXPECT_EQ(TranslateText("{C}", settings), "{C}");
}

TEST(ServiceSettingsTest, DefaultsCannotReachAnyHost) {
  // Loading, rather than default-constructing, checks the built-in resource as well as the
  // initialisers of the struct.
  const ServiceSettings s = LoadServiceSettings();
  for (const std::string& host : {s.patch_service_domain, s.redirect_service_url, s.web_domain,
                                  s.business_intelligence_url, s.web_analytics_url, s.telemetry_url}) {
    EXPECT_NE(host.find(".invalid"), std::string::npos) << host;
  }
  EXPECT_EQ(s.code_signature_trust_store_file, "");
  EXPECT_EQ(s.patch_service_port, 1119);
  EXPECT_GT(s.connect_timeout_ms, 0);
  EXPECT_GT(s.transfer_timeout_ms, 0);
}

TEST(ServiceSettingsTest, ReadTable) {
  // One object serves all the documents below, so each is read over the values the earlier ones
  // left.
  ServiceSettings s;
  EXPECT_TRUE(
      ReadServiceSettings("{\"PatchServiceDomain\": \"localhost\", \"ConnectTimeoutMs\": 250, "
                          "\"TransferTimeoutMs\": 0, \"TelemetryUrl\": 5, \"Unknown\": 1, \"PatchServicePort\": 4119}",
                          s));
  EXPECT_EQ(s.patch_service_domain, "localhost");
  EXPECT_EQ(s.patch_service_port, 4119);
  // Just below and just above the valid range, a fraction, and a number in quotes. The port is
  // 4119 by now, so a kept value can't be mistaken for the default 1119.
  for (const char* port : {"0", "65536", "80.5", "\"80\""}) {
    EXPECT_TRUE(ReadServiceSettings(std::string("{\"PatchServicePort\": ") + port + "}", s));
    EXPECT_EQ(s.patch_service_port, 4119) << port << ": not a port, kept";
  }
  EXPECT_EQ(s.connect_timeout_ms, 250);
  EXPECT_EQ(s.transfer_timeout_ms, 30000) << "out of range: kept";
  EXPECT_EQ(s.telemetry_url, "https://telemetry.analytics.invalid") << "wrong kind: kept";
  // Only a text that is no JSON object gives false; the bad members above were skipped and still
  // gave true.
  EXPECT_FALSE(ReadServiceSettings("[", s));
  EXPECT_EQ(s.patch_service_domain, "localhost");
}

TEST(ServiceSettingsTest, OverrideOnlyInsideTheSandbox) {
  TempDir dir;
  const auto file = dir.path() / "services.json";
  WriteFile(file,
            "{\"PatchServiceDomain\": \"localhost\", \"RedirectServiceUrl\": "
            "\"http://127.0.0.1:4000\"}");
  const char* old_sandbox = std::getenv("TESSALINE_SANDBOX");
  // Copied, because the setenv and unsetenv calls below may invalidate the pointer getenv
  // returned.
  const std::string saved = old_sandbox ? old_sandbox : "";
  setenv("CORVALE_SERVICES", file.c_str(), 1);
  unsetenv("TESSALINE_SANDBOX");
  // The file is named but the sandbox variable is unset, so the built-in value must win.
  EXPECT_EQ(LoadServiceSettings().patch_service_domain, "patch.tessaline.invalid");
  setenv("TESSALINE_SANDBOX", dir.path().c_str(), 1);
  const ServiceSettings s = LoadServiceSettings();
  EXPECT_EQ(s.patch_service_domain, "localhost");
  EXPECT_EQ(s.redirect_service_url, "http://127.0.0.1:4000");
  // A member the override file doesn't hold keeps its built-in value.
  EXPECT_EQ(s.web_domain, "www.tessaline.invalid");
  // A named file that doesn't exist leaves the built-in settings in force.
  setenv("CORVALE_SERVICES", (dir.path() / "missing.json").c_str(), 1);
  EXPECT_EQ(LoadServiceSettings().patch_service_domain, "patch.tessaline.invalid");
  // The environment belongs to the whole process, so it is put back for the tests that follow.
  unsetenv("CORVALE_SERVICES");
  if (old_sandbox) {
    setenv("TESSALINE_SANDBOX", saved.c_str(), 1);
  } else {
    unsetenv("TESSALINE_SANDBOX");
  }

  ServiceSettings set;
  set.patch_service_domain = "set.localhost";
  SetServiceSettings(set);
  EXPECT_EQ(GetServiceSettings().patch_service_domain, "set.localhost");
}

}  // namespace
}  // namespace Wickstart
