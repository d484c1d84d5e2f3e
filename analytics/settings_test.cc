#include "analytics/settings.h"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

namespace tza::analytics {
namespace {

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

}  // namespace
}  // namespace tza::analytics
