/*
 * Runs small scripts with a fixed clock, a name table and a fixed own address, so the helpers'
 * answers do not depend on the machine or the day. The helper checks go through Eval, which wraps
 * one expression in FindProxyForURL and compares its text. Other tests shrink the limits to reach
 * a chosen PacStatus, or hand answers to PacResultToProxyList. The last tests put an HTTP server
 * or files in front of the runner, so that fetching, running and the AUTOPROXY codes are seen
 * together.
 */
#include "net/proxy/pac_runner.h"

#include <gtest/gtest.h>

#include <chrono>

#include "net/base/diag_capture.h"
#include "net/base/util.h"
#include "net/fetcher/http_fetcher_test_util.h"
#include "net/proxy/pac_resolver.h"
#include "net/proxy/proxy_test_util.h"
#include "testing/collector/collector.h"

namespace tzl {
namespace {

// 2026-12-19 (a Saturday) 14:30:15 UTC.
constexpr time_t kNow = 1797690615;

class PacTest : public ::testing::Test {
 protected:
  PacTest() {
    names.Add("cdn.example", NetworkAddress::IPv4(10, 2, 0, 7, 0));
    names.Add("intranet.corp", NetworkAddress::IPv4(192, 168, 1, 20, 0));
    env.resolve = names.Function();
    env.myAddress = [] { return std::string("192.168.1.5"); };
    env.now = [] { return kNow; };
  }
  // The value of a JavaScript expression as text (through FindProxyForURL).
  std::string Eval(const std::string& expression) {
    std::string result, error;
    // String() matters: the runner takes an answer that is no string for a script error, while the
    // helpers also give booleans, numbers and null. With it, a failed dnsResolve arrives as the
    // text "null".
    PacStatus s = RunPacScript("function FindProxyForURL(u, h) { return String(" + expression + "); }",
                               "http://cdn.example/x", "cdn.example", limits, env, &result, &error);
    EXPECT_EQ(s, PacStatus::kOk) << expression << ": " << error;
    return result;
  }

  testing::NameTable names;
  PacEnvironment env;
  PacLimits limits;
};

TEST_F(PacTest, HelperFunctions) {
  // The forms without 'GMT' go by local time, so local time is made UTC and both forms read the
  // same 14:30:15. tzset makes the C library take up the new TZ, which stays set for the rest of
  // the process.
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* expression;
    const char* value;
  } cases[] = {
      {"isPlainHostName('www')", "true"},
      {"isPlainHostName('www.example')", "false"},
      {"dnsDomainIs('www.example.com', '.example.com')", "true"},
      {"dnsDomainIs('www.other.com', '.example.com')", "false"},
      {"localHostOrDomainIs('www', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.example.com', 'www.example.com')", "true"},
      {"localHostOrDomainIs('www.other.com', 'www.example.com')", "false"},
      {"localHostOrDomainIs('home', 'www.example.com')", "false"},
      {"isResolvable('cdn.example')", "true"},
      {"isResolvable('nowhere.invalid')", "false"},
      {"dnsResolve('cdn.example')", "10.2.0.7"},
      {"dnsResolve('nowhere.invalid')", "null"},
      {"isInNet('intranet.corp', '192.168.0.0', '255.255.0.0')", "true"},
      {"isInNet('cdn.example', '192.168.0.0', '255.255.0.0')", "false"},
      {"isInNet('10.2.0.7', '10.0.0.0', '255.0.0.0')", "true"},
      {"isInNet('nowhere.invalid', '10.0.0.0', '255.0.0.0')", "false"},
      {"isInNet('10.2.0.7', 'garbage', '255.0.0.0')", "false"},
      {"myIpAddress()", "192.168.1.5"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('a.b.c')", "2"},
      {"shExpMatch('http://cdn.example/x/y', '*/x/*')", "true"},
      {"shExpMatch('www.example.com', '*.example.?om')", "true"},
      {"shExpMatch('www.example.org', '*.example.com')", "false"},
      {"weekdayRange('SAT')", "true"},
      {"weekdayRange('MON', 'FRI')", "false"},
      {"weekdayRange('FRI', 'MON')", "true"},  // wraps over the week's end
      {"weekdayRange('SAT', 'GMT')", "true"},
      {"weekdayRange('XYZ')", "false"},
      {"dateRange(19)", "true"},
      {"dateRange('DEC')", "true"},
      {"dateRange(2026)", "true"},
      {"dateRange(1, 15)", "false"},
      {"dateRange('NOV', 'JAN')", "true"},
      {"dateRange(2020, 2025)", "false"},
      {"dateRange(1, 'DEC', 31, 'DEC')", "true"},
      {"dateRange('JUN', 2026, 'JAN', 2027)", "true"},
      {"dateRange(20, 'DEC', 2026, 1, 'JAN', 2027)", "false"},
      {"dateRange(1, 'DEC', 2026, 1, 'JAN', 2027, 'GMT')", "true"},
      {"timeRange(14)", "true"},
      {"timeRange(9, 17)", "true"},
      {"timeRange(22, 6)", "false"},
      {"timeRange(14, 30, 14, 31)", "true"},
      {"timeRange(14, 30, 16, 14, 31, 0, 'GMT')", "false"},
      {"timeRange(14, 30, 10, 14, 30, 20)", "true"},
  };
  for (const Case& c : cases) EXPECT_EQ(Eval(c.expression), c.value) << c.expression;
}

TEST_F(PacTest, ScriptChoosesPerHost) {
  const std::string script = R"JS(
    function FindProxyForURL(url, host) {
      if (isPlainHostName(host) || dnsDomainIs(host, '.corp')) return 'DIRECT';
      if (shExpMatch(url, 'https:*')) return 'PROXY secure.test:3129; DIRECT';
      return 'PROXY a.test:3128; PROXY b.test:3128';
    })JS";
  // The script's rules are tried in order. The https row also shows that a DIRECT after a proxy is
  // dropped: "PROXY secure.test:3129; DIRECT" gives one address, and direct stays false.
  struct Case {
    const char* url;
    const char* host;
    const char* list;
    bool direct;
  } cases[] = {
      {"http://intranet/", "intranet", "", true},
      {"http://build.corp/", "build.corp", "", true},
      {"https://cdn.example/", "cdn.example", "secure.test:3129", false},
      {"http://cdn.example/", "cdn.example", "a.test:3128;b.test:3128", false},
  };
  for (const Case& c : cases) {
    std::string result, error;
    ASSERT_EQ(RunPacScript(script, c.url, c.host, limits, env, &result, &error), PacStatus::kOk) << error;
    bool direct = false;
    EXPECT_EQ(PacResultToProxyList(result, &direct), c.list) << c.url;
    EXPECT_EQ(direct, c.direct) << c.url;
  }
}

TEST_F(PacTest, ResultLists) {
  // The flag is carried from call to call: it is true after the first, so the second expectation
  // holds only if the function itself writes false.
  bool direct = false;
  EXPECT_EQ(PacResultToProxyList("DIRECT", &direct), "");
  EXPECT_TRUE(direct);
  // Spaces around entries and the lower case of "proxy" do no harm. s:2 and h:3 are skipped for
  // their kind, q:4 is kept, and the closing DIRECT changes nothing because p:1 came first.
  EXPECT_EQ(PacResultToProxyList("  proxy p:1 ;SOCKS s:2; HTTPS h:3; HTTP q:4;DIRECT", &direct), "p:1;q:4");
  EXPECT_FALSE(direct);
  EXPECT_EQ(PacResultToProxyList("", &direct), "");
  EXPECT_FALSE(direct);
  EXPECT_EQ(PacResultToProxyList("PROXY a=b:1; PROXY", &direct), "");
}

TEST_F(PacTest, LoopingScriptIsStoppedInTime) {
  limits.callTimeout = 300000000ull;
  std::string result, error;
  const uint64_t start = MonotonicNow();
  // The stop must not be an error the script can swallow: the outer loop catches whatever breaks
  // the inner one and starts it again. Only a stop that outlasts the catch ends this call.
  EXPECT_EQ(RunPacScript("function FindProxyForURL(u, h) { for (;;) { try { for (;;) {} } catch (e) {} } }",
                         "http://a/", "a", limits, env, &result, &error),
            PacStatus::kTimedOut);
  const uint64_t took = MonotonicNow() - start;
  EXPECT_GE(took, limits.callTimeout);
  EXPECT_LT(took, 10 * limits.callTimeout);  // a generous bound on a loaded machine
  // A loop at the top level of the script, outside FindProxyForURL, counts the same.
  EXPECT_EQ(RunPacScript("while (true) {}", "http://a/", "a", limits, env, &result, &error), PacStatus::kTimedOut);
}

TEST_F(PacTest, AllocatingScriptIsStoppedAtTheMemoryLimit) {
  // s doubles sixteen times from one character to 65536, and s + a.length makes a new string in
  // each round, so about 32 rounds would fill the 2 MiB. The time limit stays at its default of
  // one second; the heap has to be full before that, or the status would be kTimedOut.
  limits.memoryLimit = 2u << 20;
  std::string result, error;
  // Large strings, so the heap fills in few steps.
  EXPECT_EQ(RunPacScript("var a = [], s = 'x'; while (s.length < 65536) s += s;"
                         "function FindProxyForURL(u, h) { for (;;) a.push(s + a.length); }",
                         "http://a/", "a", limits, env, &result, &error),
            PacStatus::kOutOfMemory)
      << error;
}

// A full heap makes every allocation a collection; a script that catches the failures and
// goes on is still stopped at its time, and its heap is freed (the leak check of the ASan
// build sees to that).
TEST_F(PacTest, ScriptCatchingAllocationFailuresIsStoppedInTime) {
  // Both limits are in play here. The strings are about a hundred characters long, and the heap
  // fills first; but as the script catches those failures, it is the time limit that ends the call
  // and decides the status.
  limits.memoryLimit = 2u << 20;
  limits.callTimeout = 300000000ull;
  std::string result, error;
  const uint64_t start = MonotonicNow();
  EXPECT_EQ(RunPacScript("var a = []; function FindProxyForURL(u, h) {"
                         " for (;;) { try { a.push(new Array(100).join('x') + a.length); } catch (e) {} } }",
                         "http://a/", "a", limits, env, &result, &error),
            PacStatus::kTimedOut)
      << error;
  EXPECT_LT(MonotonicNow() - start, 10 * limits.callTimeout);
}

TEST_F(PacTest, ThrowingOrBrokenScriptsGiveNoAnswer) {
  // Different ways to give no answer, among them an exception, a number, an unknown function, a
  // syntax error and a FindProxyForURL that is not a function. They share one status, so error
  // must carry a reason as well.
  const char* scripts[] = {
      "function FindProxyForURL(u, h) { throw new Error('no'); }",
      "function FindProxyForURL(u, h) { return 42; }",
      "function FindProxyForURL(u, h) { return undefinedFunction(); }",
      "var x = ;",
      "var FindProxyForURL = 5;",
      "",
  };
  for (const char* s : scripts) {
    std::string result, error;
    EXPECT_EQ(RunPacScript(s, "http://a/", "a", limits, env, &result, &error), PacStatus::kScriptError) << s;
    EXPECT_FALSE(error.empty()) << s;
  }
}

TEST_F(PacTest, ScriptsReachNothingBeyondTheHelpers) {
  // typeof on a name that does not exist gives "undefined" and does not throw, so Eval can ask for
  // these names and still see kOk.
  const char* probes[] = {"typeof require", "typeof print",   "typeof XMLHttpRequest",
                          "typeof fetch",   "typeof process", "typeof load"};
  for (const char* p : probes) EXPECT_EQ(Eval(p), "undefined") << p;
}

// The whole automatic lookup: a script fetched over HTTP or from a file, then run.
class PacResolverTest : public tzl::testing::FetcherTest {};

TEST_F(PacResolverTest, FetchesAndRunsTheScript) {
  collector::Collector server;
  // The script looks at the host alone, so one script gives both kinds of answer, and neither
  // cdn.test nor direct.test has to exist.
  server.SetReply("/proxy.pac", collector::Reply(200, {{"Content-Type", "application/x-ns-proxy-autoconfig"}},
                                                 "function FindProxyForURL(u, h) {"
                                                 " return h == 'direct.test' ? 'DIRECT' : 'PROXY p.test:81'; }"));
  server.SetReply("/loop.pac", collector::Reply(200, {}, "function FindProxyForURL(u, h) { for (;;) {} }"));
  PacResolverParams p;
  p.limits.callTimeout = 200000000ull;
  auto resolver = CreatePacAutoProxyResolver(p);
  AutoProxyOptions o;
  o.configUrl = server.BaseUrl() + "/proxy.pac";
  AutoProxyAnswer a;
  ASSERT_EQ(resolver->GetProxyForUrl("http://cdn.test/x", o, &a), AUTOPROXY_OK);
  EXPECT_EQ(a.access, AutoProxyAnswer::kNamedProxy);
  EXPECT_EQ(a.proxy, "p.test:81");
  ASSERT_EQ(resolver->GetProxyForUrl("http://direct.test/x", o, &a), AUTOPROXY_OK);
  EXPECT_EQ(a.access, AutoProxyAnswer::kNoProxy);

  tzl::testing::DiagCapture lines("Downloader");
  o.configUrl = server.BaseUrl() + "/loop.pac";
  EXPECT_EQ(resolver->GetProxyForUrl("http://cdn.test/x", o, &a), AUTOPROXY_ERR_SCRIPT_FAILED);
  EXPECT_EQ(lines.Count("found no proxy (timed out)"), 1u);
  o.configUrl = server.BaseUrl() + "/missing.pac";
  server.SetReply("/missing.pac", collector::Reply(404));
  EXPECT_EQ(resolver->GetProxyForUrl("http://cdn.test/x", o, &a), AUTOPROXY_ERR_SCRIPT_DOWNLOAD_FAILED);
  // Detection that finds no script is a failed detection.
  p.detectionUrl = server.BaseUrl() + "/missing.pac";
  AutoProxyOptions detect;
  detect.autoDetect = true;
  // A second resolver, since the first was created before detectionUrl was set. The same 404 that
  // is a download failure for a configured URL counts here as a failed detection.
  EXPECT_EQ(CreatePacAutoProxyResolver(p)->GetProxyForUrl("http://cdn.test/x", detect, &a),
            AUTOPROXY_ERR_DETECTION_FAILED);
}

TEST_F(PacResolverTest, ScriptsFromFilesAndTheirLimits) {
  netbench::TempDir dir;
  netbench::WriteFile(dir / "proxy.pac", "function FindProxyForURL(u, h) { return 'PROXY f.test:1'; }");
  netbench::WriteFile(dir / "big.pac", std::string(2000, ' '));
  PacResolverParams p;
  // big.pac has 2000 bytes, twice this limit, while the script in proxy.pac is under 100.
  p.maxScriptSize = 1000;
  std::string script, why;
  EXPECT_TRUE(FetchPacScript("file://" + dir / "proxy.pac", p, &script, &why)) << why;
  EXPECT_NE(script.find("f.test:1"), std::string::npos);
  EXPECT_FALSE(FetchPacScript("file://" + dir / "big.pac", p, &script, &why));
  EXPECT_FALSE(FetchPacScript("file://" + dir / "none.pac", p, &script, &why));
  EXPECT_FALSE(FetchPacScript("ftp://pac.test/a.pac", p, &script, &why));
  collector::Collector server;
  server.SetReply("/big.pac", collector::Reply(200, {}, std::string(2000, ' ')));
  EXPECT_FALSE(FetchPacScript(server.BaseUrl() + "/big.pac", p, &script, &why));
  // A server that never answers is given up after the fetch time-out.
  server.SetReply("/stall.pac", collector::Reply::Stall());
  p.fetchTimeout = 300000000ull;
  EXPECT_FALSE(FetchPacScript(server.BaseUrl() + "/stall.pac", p, &script, &why));
  // script and why are reused from the calls above, so the exact text shows that this failure
  // wrote its own reason.
  EXPECT_EQ(why, "timed out");
}

}  // namespace
}  // namespace tzl
