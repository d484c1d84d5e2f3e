#include "net/net/url.h"

#include <gtest/gtest.h>

#include <string>

namespace tzl {
namespace {

std::string S(const char* p) { return p ? std::string("\"") + p + "\"" : "none"; }

std::string Components(const URL& u) {
  if (u.IsEmpty()) return "empty";
  return S(u.scheme()) + " " + S(u.userinfo()) + " " + S(u.host()) + " " + std::to_string(u.port()) + " " +
         S(u.path()) + " " + S(u.query()) + " " + S(u.fragment());
}

TEST(URLTest, ParseAndWriteTable) {
  const struct {
    const char* input;
    const char* components;
    const char* whole;     // mask 127
    const char* hostLine;  // mask 268
  } kCases[] = {
      {"http://us.patch.invalid:1119/game/versions?a=b#top",
       "\"http\" none \"us.patch.invalid\" 1119 \"game/versions\" \"a=b\" \"top\"",
       "http://us.patch.invalid:1119/game/versions?a=b#top", "us.patch.invalid:1119"},
      {"example.invalid:8080", "none none \"example.invalid\" 8080 none none none", "//example.invalid:8080",
       "example.invalid:8080"},
      {"example.invalid", "none none \"example.invalid\" 0 none none none", "//example.invalid", "example.invalid"},
      {"http://h:0/", "empty", "", ""},
      {"http://h:70000/", "empty", "", ""},
      {"http://h/p?a/b", "empty", "", ""},
      {"http://[::1]:8080/x", "\"http\" none \"::1\" 8080 \"x\" none none", "http://[::1]:8080/x", "[::1]:8080"},
      {"http://h/%41%4a/a%20b", "\"http\" none \"h\" 0 \"AJ/a b\" none none", "http://h/AJ/a%20b", "h"},
      {"http://user:pw@h/", "\"http\" \"user:pw\" \"h\" 0 \"\" none none", "http://user:pw@h/", "h"},
      {"  https://h///a//b", "\"https\" none \"h\" 0 \"a//b\" none none", "https://h/a//b", "h"},
      {"/only/path", "none none none 0 \"only/path\" none none", "/only/path", ""},
      {"file:///tmp/x", "\"file\" none \"\" 0 \"tmp/x\" none none", "file:///tmp/x", ""},
      {"mailto:someone", "\"mailto\" none none 0 \"someone\" none none", "mailto:/someone", ""},
      {"http://h/a%00b", "empty", "", ""},
      {"http://h/?offset=10&size=20%26", "\"http\" none \"h\" 0 \"\" \"offset=10&size=20%26\" none",
       "http://h/?offset=10&size=20%26", "h"},
  };
  for (const auto& c : kCases) {
    URL u(c.input);
    EXPECT_EQ(Components(u), c.components) << c.input;
    EXPECT_EQ(u.ToString(), c.whole) << c.input;
    EXPECT_EQ(u.ToString(URL::kHostLine), c.hostLine) << c.input;
  }
}

TEST(URLTest, WriteMeasuresAndNeverOverruns) {
  URL u("http://host.invalid/some/path?q=1");
  const size_t needed = u.Write(nullptr, 0, URL::kAll);
  EXPECT_EQ(needed, u.ToString().size());
  char small[10];
  memset(small, 'X', sizeof small);
  EXPECT_EQ(u.Write(small, 5, URL::kAll), needed);
  EXPECT_EQ(std::string(small, 5), "http:");
  EXPECT_EQ(small[5], 'X');
  EXPECT_EQ(u.ToString(URL::kOriginTarget), "/some/path?q=1");
  EXPECT_EQ(u.ToString(URL::kAbsoluteTarget), "http://host.invalid/some/path?q=1");
}

TEST(URLTest, ResolveTable) {
  const struct {
    const char* base;
    const char* other;
    const char* result;
  } kCases[] = {
      {"http://h/dir/", "?x=1", "http://h/dir/?x=1"},
      {"http://h/dir/", "/file", "http://h/dir/file"},
      {"http://h/dir", "file", ""},  // "file" is a host name
      {"http://h/dir", "=file", "http://h/dir/file"},
      {"http://h/", "=file", "http://h/file"},
      {"http://h/dir?a=1", "?b=2", "http://h/dir?a=1&b=2"},
      {"http://h/dir?a=1", "http://h", "http://h/dir?a=1"},
      {"/path", "http://h:81", "http://h:81/path"},
      {"http://a/", "http://b/", ""},
      {"http://a:1/", "http://a:2/", ""},
  };
  for (const auto& c : kCases) {
    URL u(c.base);
    URL other;
    if (c.other[0] == '=') {
      other.AssignPath(c.other + 1);  // a bare path (text alone would parse as a host name)
    } else {
      other.Parse(c.other);
    }
    u.Resolve(other);
    EXPECT_EQ(u.ToString(), c.result) << c.base << " + " << c.other;
  }
}

TEST(URLTest, AppendPathAndAssignment) {
  const struct {
    const char* base;
    const char* append;
    const char* result;
  } kCases[] = {
      {"http://h/one", "//two", "http://h/one/two"},
      {"http://h/one/", "two", "http://h/one/two"},
      {"http://h", "/two", "http://h/two"},
      {"http://h/one", "///", "http://h/one"},
  };
  for (const auto& c : kCases) {
    URL u(c.base);
    EXPECT_EQ(u.WithAppendedPath(c.append).ToString(), c.result);
    EXPECT_EQ(u.ToString(), URL(c.base).ToString()) << "WithAppendedPath changed its source";
  }

  URL u("http://h:1119/p?fallback=1&maxhosts=5&flag");
  uint32_t v = 0;
  EXPECT_TRUE(u.GetQueryParameter("maxhosts", &v));
  EXPECT_EQ(v, 5u);
  const char* value;
  size_t length;
  EXPECT_TRUE(u.FindQueryParameter("flag", &value, &length));
  EXPECT_EQ(length, 0u);
  EXPECT_FALSE(u.FindQueryParameter("fall", &value, &length));

  u = URL();
  EXPECT_TRUE(u.IsEmpty());
  EXPECT_EQ(u.port(), 0u);
  EXPECT_EQ(u.query(), nullptr);

  URL a;
  a.AssignPath("//x/y");
  EXPECT_EQ(Components(a), "none none none 0 \"x/y\" none none");
}

TEST(URLTest, LongUrlsUseTheHeapAndCopyCleanly) {
  std::string text = "http://h.invalid/" + std::string(300, 'p') + "?q=" + std::string(50, 'v');
  URL a(text);
  ASSERT_TRUE(a.IsValid());
  URL b(a);
  URL c(std::move(a));
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(b.ToString(), text);
  EXPECT_EQ(c.ToString(), text);
  EXPECT_TRUE(b.Compare(c));
  b = b;
  EXPECT_EQ(b.ToString(), text);
  URL hostOnly(c, URL::kHost | URL::kPort);
  EXPECT_EQ(hostOnly.ToString(), "//h.invalid");
}

TEST(URLTest, ComponentsConstructorEncodesOnWrite) {
  URL u("http", nullptr, "h.invalid", 80, "a b/c=d", "k=v", nullptr);
  EXPECT_EQ(u.ToString(), "http://h.invalid:80/a%20b/c%3dd?k=v");
  EXPECT_TRUE(u.IsValid());
  EXPECT_FALSE(URL(nullptr, nullptr, nullptr, 0, "x", nullptr, nullptr).IsValid());
}

TEST(URLTest, DiagAppendLeavesOutUserinfo) {
  char buffer[256];
  DiagFormatter f(buffer, sizeof buffer, "url %s");
  DiagAppendURL(&f, URL("http://user:secret@h.invalid/x"));
  EXPECT_STREQ(f.Finish(), "url http://h.invalid/x");
}

}  // namespace
}  // namespace tzl
