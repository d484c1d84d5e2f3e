/*
 * Tests proxy selection from the plain text rules up to complete discovery. The list and bypass
 * tables work on strings alone. The discovery tests steer the configuration reader, first through
 * environment variables and then through a settings store in a temporary directory, with scripts
 * served by a local collector. Together they fix the precedence between script, static list and
 * environment.
 */
#include "analytics/http/proxy.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>

#include "analytics/http/proxy_environment_for_test.h"
#include "net/proxy/user_proxy_config.h"
#include "platform/registry_store/registry_store.h"
#include "testing/collector/collector.h"

namespace tza::analytics::http {
namespace {

using List = std::vector<std::string>;

TEST(ProxyList, UsesHttpAndSchemelessEntriesOnly) {
  struct Case {
    const char* text;
    List expected;
  } cases[] = {
      {"https=a:1;http=b:2;c:3", {"b:2", "c:3"}},
      {"ftp=a:1;;c:3", {"c:3"}},
      {"https=a:1", {}},
      {"socks=s:1;HTTP=B:2", {"B:2"}},  // the scheme is compared without case
      {"", {}},
      {";;", {}},
      {"proxy:8080", {"proxy:8080"}},
      {"http=http://u:p=w@h:1", {"http://u:p=w@h:1"}},  // split at the first "=" only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts with a stale entry to prove that parsing replaces the list, even when the text is
    // empty or holds nothing usable.
    List out = {"left over"};
    ParseProxyList(&out, c.text);
    EXPECT_EQ(out, c.expected);
  }
}

TEST(ProxyList, LongTextIsCutAtAWholeCharacter) {
  // 258 bytes, then a two-byte character across the 259-byte limit, then more entries.
  std::string text = "http=" + std::string(253, 'h') + "\xC3\xA9;c:3";
  List out;
  // "http=" and 253 letters fill bytes 0 to 257, so the two-byte character sits at 258 and 259.
  // The cut starts at 259, finds a continuation byte and moves back to 258, which drops the whole
  // character and the "c:3" entry after it.
  ParseProxyList(&out, text);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], std::string(253, 'h'));
}

// A name matches only at a dot boundary, so "badexample.invalid" is not below "example.invalid".
// An empty host matches nothing, not even "*", so a URL whose host cannot be parsed is not
// bypassed.
TEST(ProxyBypass, Matching) {
  struct Case {
    const char* host;
    const char* list;
    bool bypassed;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"collector.example.invalid", "example.invalid", true},
      {"collector.example.invalid", ".example.invalid", true},
      {"badexample.invalid", "example.invalid", false},
      {"Host.Invalid", " other , host.invalid ", true},
      {"anything", "*", true},
      {"::1", "[::1]", true},
      {"a.invalid", "", false},
      {"", "*", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " in " + c.list);
    EXPECT_EQ(IsProxyBypassed(c.host, c.list), c.bypassed);
  }
}

TEST(ProxyDiscovery, FromTheEnvironment) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* url;
    bool read;
    List expected;
  } cases[] = {
      {{}, "http://c.invalid/x", true, {}},
      {{}, "", false, {}},
      {{{"http_proxy", "http://p.invalid:3128/"}}, "http://c.invalid/x", true, {"http://p.invalid:3128"}},
      // The http proxy serves https URLs too; an https proxy alone is not used.
      {{{"http_proxy", "p:1"}, {"https_proxy", "s:2"}}, "https://c.invalid/x", true, {"p:1"}},
      {{{"https_proxy", "s:2"}}, "https://c.invalid/x", true, {}},
      // Upper case when lower case is absent; lower case first otherwise.
      {{{"HTTP_PROXY", "P:1"}}, "http://c.invalid/", true, {"P:1"}},
      {{{"HTTP_PROXY", "P:1"}, {"http_proxy", "p:1"}}, "http://c.invalid/", true, {"p:1"}},
      {{{"http_proxy", "p:1"}, {"no_proxy", "localhost,127.0.0.1"}}, "http://127.0.0.1:80/x", true, {}},
      {{{"http_proxy", "p:1"}, {"NO_PROXY", "c.invalid"}}, "http://a.c.invalid/x", true, {}},
      {{{"http_proxy", "p:1"}, {"no_proxy", "other.invalid"}}, "http://c.invalid/x", true, {"p:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Built anew for each case, so that the variables of one case are restored before the next
    // case sets its own.
    ScopedProxyEnvironment env(c.env);
    // The stale entry must vanish even for the empty URL, because discovery clears the list before
    // it can fail.
    List out = {"left over"};
    EXPECT_EQ(DiscoverProxiesForUrl(c.url, &out), c.read);
    EXPECT_EQ(out, c.expected);
  }
}

}  // namespace
}  // namespace tza::analytics::http

namespace tza::analytics::http {
namespace {

// The settings store's configuration (the network library's reader) with a script, served
// by the loopback collector.
TEST(ProxyDiscovery, ScriptNamedByTheSettingsStore) {
  // Acts as a decoy: if discovery fell back to the environment, "env.invalid:1" would turn up in
  // the results below.
  ScopedProxyEnvironment env(std::map<std::string, std::string>{{"http_proxy", "env.invalid:1"}});
  std::string sandbox = (std::filesystem::temp_directory_path() / "proxy-sandbox-XXXXXX").string();
  // mkdtemp writes the unique name over the X characters in place, so it needs the string's own
  // writable buffer.
  ASSERT_NE(::mkdtemp(sandbox.data()), nullptr);
  const char* old = std::getenv("TESSALINE_SANDBOX");
  // Copied at once, because the setenv call below may invalidate the pointer that getenv returned.
  const std::string saved = old ? old : "";
  ::setenv("TESSALINE_SANDBOX", sandbox.c_str(), 1);
  collector::Collector server;
  server.SetReply("/proxy.pac",
                  collector::Reply(200, {},
                                   "function FindProxyForURL(u, h) {"
                                   " return h == 'direct.invalid' ? 'DIRECT' : 'PROXY p.invalid:3128'; }"));
  // This script loads correctly but fails when it is run, which tests a failed lookup and not a
  // missing file.
  server.SetReply("/throws.pac", collector::Reply(200, {}, "function FindProxyForURL(u, h) { throw 1; }"));
  using platform::registry::Hive;
  const char* key = tzl::kInternetSettingsKey;
  ASSERT_EQ(platform::registry::CreateKey(Hive::kCurrentUser, key), 0u);
  // The configuration is read on each discovery call, so changing the store is enough to switch
  // between the cases.
  platform::registry::SetString(Hive::kCurrentUser, key, "AutoConfigURL", server.BaseUrl() + "/proxy.pac");
  List out;
  EXPECT_TRUE(DiscoverProxiesForUrl("http://collector.invalid/x", &out));
  EXPECT_EQ(out, List({"p.invalid:3128"}));
  // `out` still holds the proxy from the previous lookup, so the empty result also shows that a
  // DIRECT answer leaves nothing behind.
  EXPECT_TRUE(DiscoverProxiesForUrl("http://direct.invalid/x", &out));
  EXPECT_EQ(out, List());
  // A script that fails answers nothing: the transport then sets no proxy of its own.
  platform::registry::SetString(Hive::kCurrentUser, key, "AutoConfigURL", server.BaseUrl() + "/throws.pac");
  // The failure is reported as false, although a proxy is set in the environment: there is no
  // fallback to another source.
  EXPECT_FALSE(DiscoverProxiesForUrl("http://collector.invalid/x", &out));
  // Without a script the store's static list, not the environment's.
  platform::registry::DeleteValue(Hive::kCurrentUser, key, "AutoConfigURL");
  platform::registry::SetDword(Hive::kCurrentUser, key, "ProxyEnable", 1);
  platform::registry::SetString(Hive::kCurrentUser, key, "ProxyServer", "store.invalid:2");
  EXPECT_TRUE(DiscoverProxiesForUrl("http://collector.invalid/x", &out));
  EXPECT_EQ(out, List({"store.invalid:2"}));
  // `old` serves only as a flag here, since its text may no longer be valid. A variable that was
  // absent is removed again, because setting it to an empty text would not be the same.
  if (old) {
    ::setenv("TESSALINE_SANDBOX", saved.c_str(), 1);
  } else {
    ::unsetenv("TESSALINE_SANDBOX");
  }
  std::filesystem::remove_all(sandbox);
}

}  // namespace
}  // namespace tza::analytics::http
