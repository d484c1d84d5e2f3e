/*
 * Checks path normalising through tables of input and expected text, with "<fail>" standing for a
 * null return. NormalizeText gives the in-place function a buffer it may write to, while the base
 * tests call Normalize with an output array of the full limit. Where the reason for a refusal
 * matters, a LogCapture on the "PathOps" channel is set up before the call and searched
 * afterwards.
 */
#include "content/core/path_ops.h"

#include <gtest/gtest.h>

#include <string>

#include "content/core/test_log_capture.h"

namespace quarn {
namespace {

// The result is copied into a new string before the return because r points into the local buffer.
std::string NormalizeText(std::string text, bool allowLeading) {
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* r = PathOps::NormalizeInPlace(buffer.data(), allowLeading);
  return r ? std::string(r) : "<fail>";
}

// The cases pair near neighbours: "/a/../b" keeps its leading '/' while "a/../b" gains none, and
// "..." is a plain name while ".." is resolved or refused.
TEST(PathOpsTest, NormalizeInPlace) {
  struct Case {
    std::string text;
    bool allowLeading;
    std::string result;
  } cases[] = {
      {"a\\b\\..\\c", false, "a/c"},
      {"./a/./b/", false, "a/b"},
      {"a/..", false, ""},
      {"../a", false, "<fail>"},
      {"/..", false, "<fail>"},
      {"../a", true, "../a"},
      {"../a/../b", true, "../a/../b"},  // the scan stops at the leading ".."
      {"a/../..", false, "<fail>"},
      {"a/../b", false, "b"},  // stays relative
      {"/a/../b", false, "/b"},
      {"a//b///c", false, "a/b/c"},
      {"a/./././b", false, "a/b"},
      {"a/.", false, "a"},
      {".", false, ""},
      {"/.", false, "/"},
      {"/", false, "/"},
      {"...", false, "..."},
      {"a/.../b", false, "a/.../b"},
      {"a/b/c/../../d", false, "a/d"},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeText(c.text, c.allowLeading), c.result) << c.text;
}

TEST(PathOpsTest, NormalizeFailureIsLogged) {
  testing::LogCapture log("PathOps");
  EXPECT_EQ(NormalizeText("x/../../y", false), "<fail>");
  // The message shows the text as it stood at the failure: "x/.." was already removed, leaving
  // "../y". Lines()[0] is read only when a line exists.
  EXPECT_TRUE(log.Contains(".. is the leading path component: ../y")) << (log.Count() ? log.Lines()[0] : "");
}

// The logged "/../x" holds just the joining '/' and the relative text, without the base. "C:x" is
// accepted because its third character is no separator, unlike "C:/x".
TEST(PathOpsTest, NormalizeAgainstBase) {
  struct Case {
    std::string base, relative, result, message;
  } cases[] = {
      {"C:/games", "data/../config", "C:/games/config", ""},
      {"/opt/game", "../x", "<fail>", "path normalization failed: /../x"},
      {"/opt/game", "a/../../x", "<fail>", "path normalization failed"},
      {"/opt/game", "/etc/passwd", "<fail>", "/etc/passwd"},
      {"/opt/game", "\\etc", "<fail>", "\\etc"},
      {"/opt/game", "C:/x", "<fail>", "C:/x"},
      {"/opt/game", "C:x", "/opt/game/C:x", ""},
      {"/opt/game/", "sub\\file.txt", "/opt/game/sub/file.txt", ""},
      {"/opt/./game//", "", "/opt/game", ""},
      {"/", "a", "/a", ""},
      {"", "a/b/", "a/b", ""},
      {"../base", "x", "../base/x", ""},
      {"/opt/game", ".", "/opt/game", ""},
      {"/opt/game", "a/..", "/opt/game", ""},
      {"x/../../y", "a", "../y/a", ""},
      {"/../y", "a", "<fail>", "basepath normalization failed: /../y"},
  };
  for (const auto& c : cases) {
    // A new capture for each case keeps a message logged by an earlier row from satisfying this
    // one.
    testing::LogCapture log("PathOps");
    char out[PathOps::MAX_PATH_LENGTH];
    char* r = PathOps::Normalize(c.base.c_str(), out, c.relative.c_str());
    EXPECT_EQ(r ? std::string(r) : "<fail>", c.result) << c.base << " + " << c.relative;
    // An empty message means the log is not checked for that row.
    if (!c.message.empty()) {
      EXPECT_TRUE(log.Contains(c.message)) << c.base << " + " << c.relative;
    }
  }
}

TEST(PathOpsTest, LengthLimit) {
  char out[PathOps::MAX_PATH_LENGTH];
  // base 100 + '/' + relative + NUL: exactly 260 passes, 261 fails.
  const std::string base = "/" + std::string(99, 'b');
  std::string relative(158, 'r');
  char* r = PathOps::Normalize(base.c_str(), out, relative.c_str());
  ASSERT_NE(r, nullptr);
  // 100 base bytes, one '/' and 158 relative bytes make 259, and the NUL fills the last of the
  // 260.
  EXPECT_EQ(strlen(out), 259u);
  testing::LogCapture log("PathOps");
  relative += 'r';
  EXPECT_EQ(PathOps::Normalize(base.c_str(), out, relative.c_str()), nullptr);
  EXPECT_TRUE(log.Contains("Maximum path length exceeded: 261 > 260"));
  // A base that ends in '/' needs no added separator.
  EXPECT_NE(PathOps::Normalize((base + "/").c_str(), out, std::string(158, 'r').c_str()), nullptr);
}

}  // namespace
}  // namespace quarn
