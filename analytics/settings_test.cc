/*
 * Checks the analytics settings at two moments: as default-constructed, and after
 * ApplyServiceSettings has stored service values that GetAnalyticsSettings reads back. Stored
 * settings outlive the call that sets them, so the second test ends by putting a default
 * AnalyticsSettings back.
 */
#include "analytics/settings.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace tza::analytics {
namespace {

// Lets curl parse the URL and returns its host, or an empty string when parsing fails, which the
// caller's length check then catches.
std::string HostOf(const std::string& url) {
  CURLU* u = curl_url();
  std::string out;
  char* host = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    out = host;
    curl_free(host);
  }
  curl_url_cleanup(u);
  return out;
}

TEST(AnalyticsSettings, DefaultsStayOnThisMachineAndAreBounded) {
  AnalyticsSettings s;
  for (const std::string& url : {s.bi_base_url, s.mp_base_url, s.telemetry_base_url}) {
    SCOPED_TRACE(url);
    std::string host = HostOf(url);
    // Has to be an ASSERT: for a host shorter than the 8 characters of ".invalid" the subtraction
    // below would wrap and substr would throw.
    ASSERT_GT(host.size(), 8u);
    EXPECT_EQ(host.substr(host.size() - 8), ".invalid");
  }
  EXPECT_EQ(s.bi_base_url, "http://bi.analytics.invalid:3724");
  EXPECT_EQ(s.telemetry_base_url.rfind("https://", 0), 0u);
  EXPECT_GT(s.connect_timeout_ms, 0);
  EXPECT_GT(s.total_timeout_ms, 0);
  EXPECT_GT(s.shutdown_budget_ms, 0);
  EXPECT_TRUE(s.ca_file.empty());
}

TEST(AnalyticsSettings, ServiceSettingsAreCopiedAtStartUp) {
  // The first base ends in one slash and the third in two; both are read back with none.
  ApplyServiceSettings("http://127.0.0.1:5000/", "http://127.0.0.1:5001", "https://127.0.0.1:5002//",
                       "www.example.test", "/tmp/ca.pem", 100, 200, 300);
  AnalyticsSettings s = GetAnalyticsSettings();
  EXPECT_EQ(s.bi_base_url, "http://127.0.0.1:5000") << "the paths are appended to the bases";
  EXPECT_EQ(s.mp_base_url, "http://127.0.0.1:5001");
  EXPECT_EQ(s.telemetry_base_url, "https://127.0.0.1:5002");
  EXPECT_EQ(s.document_host, "www.example.test");
  EXPECT_EQ(s.ca_file, "/tmp/ca.pem");
  EXPECT_EQ(s.connect_timeout_ms, 100);
  EXPECT_EQ(s.total_timeout_ms, 200);
  EXPECT_EQ(s.shutdown_budget_ms, 300);
  // Waits below 1 keep what is set.
  ApplyServiceSettings("", "", "", "", "", 0, -1, 0);
  s = GetAnalyticsSettings();
  EXPECT_EQ(s.connect_timeout_ms, 100);
  EXPECT_EQ(s.total_timeout_ms, 200);
  EXPECT_EQ(s.shutdown_budget_ms, 300);
  SetAnalyticsSettings(AnalyticsSettings());
  EXPECT_EQ(GetAnalyticsSettings().document_host, "www.tessaline.invalid");
}

}  // namespace
}  // namespace tza::analytics
