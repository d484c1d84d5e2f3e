#include "net/proxy/user_proxy_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "net/proxy/proxy_test_util.h"
#include "platform/registry_store/registry_store.h"

namespace tzl {
namespace {

using platform::registry::Hive;

TEST(ProxyBypass, Table) {
  const std::string list = "<local>;*.corp";
  struct Case {
    const char* host;
    const char* list;
    bool bypassed;
  } cases[] = {
      {"intranet", list.c_str(), true},    // no dot
      {"127.0.0.1", list.c_str(), true},   // the loopback address
      {"build.corp", list.c_str(), true},  // ends in .corp
      {"BUILD.Corp", list.c_str(), true},  // without case
      {"build.corp.example", list.c_str(), false},
      {"machine.local.lan", list.c_str(), false},  // a dotted name of the local machine
      {"10.0.0.1", list.c_str(), false},
      {"a.b", "x.y\ta.b", true},  // tabs, blanks, line ends and ";" separate entries
      {"a.b", "x.y\r\na.b", true},
      {"ab", "a?", false},  // "?" is no wildcard here
      {"cdn.example", "*", true},
      {"cdn.example", "", false},
      {"", "*", false},
      {"[::1]", "::1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in " + c.list);
    EXPECT_EQ(ProxyBypassMatches(c.host, c.list), c.bypassed);
  }
}

TEST(ProxyList, ChoosesPerScheme) {
  struct Case {
    const char* scheme;
    const char* list;
    const char* proxy;
  } cases[] = {
      {"http", "https=s:443;http=h:80", "h:80"},
      {"https", "https=s:443;http=h:80", "s:443"},
      {"ftp", "https=s:443;http=h:80", ""},
      {"https", "all:3128", "all:3128"},  // an entry without a scheme applies to every scheme
      {"", "https=s:1;http=h:2", "h:2"},  // a URL without scheme counts as http
      {"http", "socks=s:1080", ""},
      {"http", "http=socks://s:1080;p:3128", "p:3128"},  // not an http proxy: skipped
      {"http", "http=https://s:443", ""},
      {"http", "http=http://p:3128", "p:3128"},
      {"HTTP", "Http=p:1", "p:1"},
      {"http", " ; http= ;p:2", "p:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scheme) + " from " + c.list);
    EXPECT_EQ(ChooseProxyForScheme(c.scheme, c.list), c.proxy);
  }
}

TEST(ProxyList, NoProxyBecomesABypassList) {
  EXPECT_EQ(NoProxyToBypassList("localhost, .corp.example,*.lan,[::1]"),
            "localhost;*.localhost;corp.example;*.corp.example;*.lan;::1;*.::1");
  EXPECT_EQ(NoProxyToBypassList(" * "), "*");
  EXPECT_EQ(NoProxyToBypassList(""), "");
  const std::string list = NoProxyToBypassList("c.invalid");
  EXPECT_TRUE(ProxyBypassMatches("c.invalid", list));
  EXPECT_TRUE(ProxyBypassMatches("a.c.invalid", list));
  EXPECT_FALSE(ProxyBypassMatches("bc.invalid", list));
}

TEST(ProxyList, CredentialsAreMasked) {
  EXPECT_EQ(MaskProxyCredentials("user:secret@proxy:3128"), "***@proxy:3128");
  EXPECT_EQ(MaskProxyCredentials("http://user:secret@proxy:3128/"), "http://***@proxy:3128/");
  EXPECT_EQ(MaskProxyCredentials("proxy:3128"), "proxy:3128");
  EXPECT_EQ(MaskProxyCredentials("http://proxy/a@b"), "http://proxy/a@b");
}

class UserProxyConfigTest : public ::testing::Test {
 protected:
  testing::ScopedSandbox sandbox_;
  testing::ScopedProxyEnvironment env_;
};

TEST_F(UserProxyConfigTest, EnvironmentWhenTheStoreHasNoSettings) {
  env_.Set("HTTP_PROXY", "http://upper:1/");
  env_.Set("https_proxy", "http://user:pw@secure:2/");
  env_.Set("no_proxy", "localhost,.corp");
  UserProxyConfig c;
  ASSERT_TRUE(ReadUserProxyConfig(&c));
  EXPECT_TRUE(c.fromEnvironment);
  EXPECT_FALSE(c.autoDetect);
  EXPECT_EQ(c.autoConfigUrl, "");
  EXPECT_EQ(c.proxy, "http=http://upper:1;https=http://user:pw@secure:2");
  EXPECT_EQ(c.proxyBypass, "localhost;*.localhost;corp;*.corp");
  // The lower-case form wins.
  env_.Set("http_proxy", "lower:3");
  ASSERT_TRUE(ReadUserProxyConfig(&c));
  EXPECT_EQ(ChooseProxyForScheme("http", c.proxy), "lower:3");
}

TEST_F(UserProxyConfigTest, TheStoreWinsOverTheEnvironment) {
  env_.Set("http_proxy", "env:1");
  const char* key = kInternetSettingsKey;
  ASSERT_EQ(platform::registry::CreateKey(Hive::kCurrentUser, key), 0u);
  UserProxyConfig c;
  ASSERT_TRUE(ReadUserProxyConfig(&c));
  EXPECT_FALSE(c.fromEnvironment);
  EXPECT_EQ(c.proxy, "");  // the key alone: everything off, a direct connection
  platform::registry::SetDword(Hive::kCurrentUser, key, "ProxyEnable", 1);
  platform::registry::SetString(Hive::kCurrentUser, key, "ProxyServer", "http=p:3128;https=s:3129");
  platform::registry::SetString(Hive::kCurrentUser, key, "ProxyOverride", "<local>;*.corp");
  platform::registry::SetString(Hive::kCurrentUser, key, "AutoConfigURL", "http://pac.invalid/proxy.pac");
  platform::registry::SetDword(Hive::kCurrentUser, key, "AutoDetect", 1);
  ASSERT_TRUE(ReadUserProxyConfig(&c));
  EXPECT_EQ(c.proxy, "http=p:3128;https=s:3129");
  EXPECT_EQ(c.proxyBypass, "<local>;*.corp");
  EXPECT_EQ(c.autoConfigUrl, "http://pac.invalid/proxy.pac");
  EXPECT_TRUE(c.autoDetect);
  // A disabled static proxy is not offered; the script and detection stay.
  platform::registry::SetDword(Hive::kCurrentUser, key, "ProxyEnable", 0);
  ASSERT_TRUE(ReadUserProxyConfig(&c));
  EXPECT_EQ(c.proxy, "");
  EXPECT_EQ(c.autoConfigUrl, "http://pac.invalid/proxy.pac");
}

}  // namespace
}  // namespace tzl
