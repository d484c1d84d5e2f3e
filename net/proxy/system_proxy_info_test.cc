/*
 * Tests how the system's proxy settings turn into an address, with each outside source replaced:
 * the configuration is a fixture member, automatic lookups follow a script of steps, and names
 * come from a table. ProxyFor runs one lookup and reduces it to a short text, so that a direct
 * connection, a failure and an address can be compared in one line. The flag for failed detection
 * is shared by the process, so the fixture clears it before and after each test.
 */
#include "net/proxy/system_proxy_info.h"

#include <gtest/gtest.h>

#include <deque>

#include "net/base/diag_capture.h"
#include "net/proxy/proxy_test_util.h"

namespace tzl {
namespace {

// Answers automatic lookups from a script of statuses and answers, and counts the calls.
class ScriptedAutoProxy : public AutoProxyResolver {
 public:
  struct Step {
    uint32_t status;
    AutoProxyAnswer answer;
  };
  uint32_t GetProxyForUrl(const std::string& url, const AutoProxyOptions& options, AutoProxyAnswer* answer) override {
    // Recorded as a copy, so the options of a first attempt stay as they were when the service
    // changes its own for a second.
    calls.push_back({url, options});
    // A test that scripts too few steps gets a failure that decides nothing, and the lookup moves
    // on to the next source.
    if (steps.empty()) return AUTOPROXY_ERR_SCRIPT_FAILED;
    Step s = steps.front();
    steps.pop_front();
    *answer = s.answer;
    return s.status;
  }
  // The bypass list is empty by default, so the named proxy applies to whatever host is asked.
  static AutoProxyAnswer Named(const std::string& proxy, const std::string& bypass = "") {
    AutoProxyAnswer a;
    a.access = AutoProxyAnswer::kNamedProxy;
    a.proxy = proxy;
    a.bypass = bypass;
    return a;
  }
  static AutoProxyAnswer Direct() {
    AutoProxyAnswer a;
    a.access = AutoProxyAnswer::kNoProxy;
    return a;
  }
  std::deque<Step> steps;
  std::vector<std::pair<std::string, AutoProxyOptions>> calls;
};

class SystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetAutoProxyDetectionForTesting();
    // The port 0 is a placeholder: the table's function overwrites it with the port of the
    // request, so the ports expected below come from the proxy text.
    names.Add("proxy.test", NetworkAddress::IPv4(10, 1, 2, 3, 0));
    names.Add("secure.test", NetworkAddress::IPv4(10, 1, 2, 4, 0));
    auto_ = std::make_shared<ScriptedAutoProxy>();
    SystemProxyInfoParams p;
    // Called at each lookup, so a test may change config between lookups without making a new
    // service.
    p.readConfig = [this](UserProxyConfig* c) {
      *c = config;
      return true;
    };
    p.autoProxy = auto_;
    p.resolve = names.Function();
    service = CreateSystemSyncProxyInfoService(p);
  }
  // A detection failure left behind would make later tests in this process skip detection.
  void TearDown() override { ResetAutoProxyDetectionForTesting(); }

  FetchResult Lookup(const std::string& url, ProxyInfo* info) { return service->GetProxyInfo(URL(url), info); }
  // The proxy's address for url, "" for a direct connection, "error" on a failure.
  std::string ProxyFor(const std::string& url) {
    ProxyInfo info;
    if (Lookup(url, &info) != FETCH_OK) return "error";
    if (info.proxyAddresses.empty()) return "";
    // The first address is enough here, as the table gives one address per name.
    char text[64];
    info.proxyAddresses[0].ToText(text, sizeof text);
    return text;
  }

  UserProxyConfig config;
  testing::NameTable names;
  std::shared_ptr<ScriptedAutoProxy> auto_;
  std::shared_ptr<SyncProxyInfoService> service;
};

TEST_F(SystemProxyTest, StaticProxyWithBypassAndSchemes) {
  config.proxy = "https=secure.test:3129;http=proxy.test:3128";
  config.proxyBypass = "<local>;*.corp";
  EXPECT_EQ(ProxyFor("http://cdn.example/a"), "10.1.2.3:3128");
  EXPECT_EQ(ProxyFor("https://cdn.example/a"), "10.1.2.4:3129");
  // Bypassed by "*.corp"; the next host is bypassed by "<local>" because its name has no dot.
  EXPECT_EQ(ProxyFor("http://build.corp/a"), "");
  EXPECT_EQ(ProxyFor("http://intranet/a"), "");
  // The list has entries for http and https only, and none without a scheme, so ftp finds no
  // proxy.
  EXPECT_EQ(ProxyFor("ftp://cdn.example/a"), "");
  // With neither a script URL nor detection configured, the automatic resolver is not called at
  // all.
  EXPECT_TRUE(auto_->calls.empty());
  ProxyInfo info;
  EXPECT_EQ(Lookup("http://cdn.example/a", &info), FETCH_OK);
  EXPECT_EQ(info.url.ToString(), "http://cdn.example/a");
  // A proxy without a port is on port 80.
  config.proxy = "proxy.test";
  EXPECT_EQ(ProxyFor("http://cdn.example/a"), "10.1.2.3:80");
}

TEST_F(SystemProxyTest, EmptyUrlAndNoSettingsConnectDirectly) {
  // An empty URL returns before the settings are read, whereas the next lookup reads them and
  // finds nothing set.
  EXPECT_EQ(ProxyFor(""), "");
  EXPECT_EQ(ProxyFor("http://cdn.example/"), "");
}

TEST_F(SystemProxyTest, UnresolvableOrInvalidProxyIsANameErrorWithoutItsCredentials) {
  tzl::testing::DiagCapture lines("Downloader");
  config.proxy = "user:secret@unknown.test:3128";
  ProxyInfo info;
  EXPECT_EQ(Lookup("http://cdn.example/", &info), FETCH_ERR_NAME);
  // The masked form hides the user name as well as the password and keeps the host and port for
  // diagnosis.
  EXPECT_EQ(lines.Count("error resolving proxy URL '***@unknown.test:3128'"), 1u);
  // 99999 is above the largest port, 65535, so the text fails as a URL and no name is looked up.
  config.proxy = "proxy.test:99999";
  EXPECT_EQ(Lookup("http://cdn.example/", &info), FETCH_ERR_NAME);
  EXPECT_EQ(lines.Count("invalid url for proxy 'proxy.test:99999'"), 1u);
  // Goes over each captured line, not just the two counted above, so a new message that leaks the
  // password fails here.
  for (const auto& l : lines.Lines()) EXPECT_EQ(l.text.find("secret"), std::string::npos) << l.text;
}

TEST_F(SystemProxyTest, ScriptThenDetectionThenStatic) {
  config.autoConfigUrl = "http://pac.test/proxy.pac";
  config.autoDetect = true;
  config.proxy = "proxy.test:1";
  // The script decides.
  auto_->steps = {{AUTOPROXY_OK, ScriptedAutoProxy::Named("secure.test:8080")}};
  EXPECT_EQ(ProxyFor("http://cdn.example/x"), "10.1.2.4:8080");
  ASSERT_EQ(auto_->calls.size(), 1u);
  EXPECT_EQ(auto_->calls[0].first, "http://cdn.example/x");
  EXPECT_EQ(auto_->calls[0].second.configUrl, "http://pac.test/proxy.pac");
  EXPECT_FALSE(auto_->calls[0].second.autoDetect);
  // The script fails, detection decides "direct".
  auto_->calls.clear();
  auto_->steps = {{AUTOPROXY_ERR_SCRIPT_FAILED, {}}, {AUTOPROXY_OK, ScriptedAutoProxy::Direct()}};
  // The static proxy is configured but not used, because "direct" is a decision and not a failure.
  EXPECT_EQ(ProxyFor("http://cdn.example/x"), "");
  ASSERT_EQ(auto_->calls.size(), 2u);
  EXPECT_TRUE(auto_->calls[1].second.autoDetect);
  // Both fail: the static proxy.
  auto_->steps = {{AUTOPROXY_ERR_SCRIPT_DOWNLOAD_FAILED, {}}, {AUTOPROXY_ERR_SCRIPT_FAILED, {}}};
  EXPECT_EQ(ProxyFor("http://cdn.example/x"), "10.1.2.3:1");
  // An answer's bypass list and scheme entries count as the static ones do.
  auto_->steps = {{AUTOPROXY_OK, ScriptedAutoProxy::Named("http=proxy.test:2", "*.example")}};
  EXPECT_EQ(ProxyFor("http://cdn.example/x"), "");
}

TEST_F(SystemProxyTest, FailedDetectionIsNotTriedAgain) {
  config.autoDetect = true;
  auto_->steps = {{AUTOPROXY_ERR_DETECTION_FAILED, {}}};
  EXPECT_EQ(ProxyFor("http://cdn.example/x"), "");
  EXPECT_EQ(auto_->calls.size(), 1u);
  EXPECT_EQ(ProxyFor("http://cdn.example/y"), "");
  // The count stays at 1: the second lookup was answered from the remembered failure without a
  // call.
  EXPECT_EQ(auto_->calls.size(), 1u);
  // A script URL is still asked.
  config.autoConfigUrl = "http://pac.test/proxy.pac";
  auto_->steps = {{AUTOPROXY_OK, ScriptedAutoProxy::Named("proxy.test:3")}};
  EXPECT_EQ(ProxyFor("http://cdn.example/z"), "10.1.2.3:3");
  // One detection and one script lookup. The script decided, so detection was not considered
  // again.
  EXPECT_EQ(auto_->calls.size(), 2u);
}

TEST_F(SystemProxyTest, LoginFailureIsAskedOnceMoreWithAutomaticLogon) {
  config.autoConfigUrl = "http://pac.test/proxy.pac";
  auto_->steps = {{AUTOPROXY_ERR_LOGIN_FAILURE, {}}, {AUTOPROXY_OK, ScriptedAutoProxy::Named("proxy.test:4")}};
  EXPECT_EQ(ProxyFor("http://cdn.example/x"), "10.1.2.3:4");
  // Exactly two calls for one lookup: the repeat goes to the same script URL and differs in its
  // logon option.
  ASSERT_EQ(auto_->calls.size(), 2u);
  EXPECT_FALSE(auto_->calls[0].second.autoLogonIfChallenged);
  EXPECT_TRUE(auto_->calls[1].second.autoLogonIfChallenged);
}

TEST_F(SystemProxyTest, OverlongUrlSkipsTheAutomaticLookup) {
  config.autoConfigUrl = "http://pac.test/proxy.pac";
  config.proxy = "proxy.test:5";
  // The URL has 19 + 600 = 619 characters, over the limit of 511, so the lookup goes on to the
  // static proxy.
  EXPECT_EQ(ProxyFor("http://cdn.example/" + std::string(600, 'a')), "10.1.2.3:5");
  EXPECT_TRUE(auto_->calls.empty());
}

}  // namespace
}  // namespace tzl
