/*
 * Checks the stamp from raw text to the values read out of it, and the session hash from
 * validation to the choice of its source. The table tests feed one input per row, and SCOPED_TRACE
 * names the row when an expectation fails. The clock is passed in as kNow, so the expiry cases do
 * not depend on the day of the run. One test sends stamps through a program file on disk to cover
 * the reader as well. Where log lines matter, a LogCapture is made before the call under test.
 */
#include "setup/download_data/embedded_data.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "setup/download_data/certificate_reader.h"
#include "setup/download_data/session_hash.h"
#include "setup/log_capture_test_support.h"
#include "setup/text_compiler_test_support.h"
#include "testing/pe-fixtures/pe_fixtures.h"

namespace Wickstart {
namespace {

using testing_support::LogCapture;

constexpr uint64_t kNow = 1767225600000;  // 2026-01-01 00:00:00 UTC in milliseconds

// Only the expiry varies between these stamps; the other members are fixed, so tests can expect
// the session "0123456789abcdef" from a usable one.
std::string Stamp(const std::string& expires_at) {
  return pe_fixtures::StampJson("0123456789abcdef", expires_at, "5.6", "Mozilla%2F5.0");
}

// Standard Base64 decoding, for checking what the encoder wrote.
std::string DecodeBase64(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    if (c == '=') break;
    // Six bits come in per character and a byte goes out once eight are held: "QQ==" brings 16 and
    // 16, twelve bits, whose upper eight are 65, 'A'; the four left over are dropped.
    bits = (bits << 6) | static_cast<uint32_t>(kAlphabet.find(c));
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// A row with both flags false is ignored as absent or malformed, which differs from expired. An
// expiry at exactly kNow already counts as expired, and 18446744073709551615 is the largest value
// that 64 bits hold, so one more is malformed.
TEST(EmbeddedDataTest, ExpiryTable) {
  struct Row {
    const char* what;
    std::string text;
    bool used;
    bool expired;
  } rows[] = {
      {"expires one millisecond from now", Stamp(std::to_string(kNow + 1)), true, false},
      {"expired one millisecond ago", Stamp(std::to_string(kNow - 1)), false, true},
      {"expires right now", Stamp(std::to_string(kNow)), false, true},
      {"far in the future", Stamp("18446744073709551615"), true, false},
      {"no expiry", "{\"session\":\"abc\",\"client_id\":\"1.2\"}", true, false},
      {"no stamp", "", false, false},
      {"no JSON", "{\"session\":", false, false},
      {"an expiry that is no number", Stamp("abc"), false, false},
      {"an empty expiry", Stamp(""), false, false},
      {"a negative expiry", Stamp("-1"), false, false},
      {"an expiry past 64 bits", Stamp("18446744073709551616"), false, false},
      {"an expiry with a blank", Stamp(" 123"), false, false},
      {"an expiry as a number", "{\"session\":\"abc\",\"expires_at\":99999999999999}", false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const EmbeddedData data(row.text, kNow);
    EXPECT_EQ(data.expired(), row.expired);
    EXPECT_EQ(data.raw_text(), row.used ? row.text : "");
    EXPECT_EQ(data.GetEncodedText().empty(), !row.used);
    if (!row.used) {
      EXPECT_EQ(data.Get("session"), "");
    }
  }
}

TEST(EmbeddedDataTest, MalformedStampIsIgnoredWithALogLine) {
  // Must exist before the stamp is parsed, because the constructor itself writes the line.
  LogCapture capture;
  const EmbeddedData data(Stamp("tomorrow"), kNow);
  EXPECT_EQ(data.raw_text(), "");
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "W [Main] Ignoring the download data: its expiry is not a number of milliseconds");
}

TEST(EmbeddedDataTest, MembersAndBase64) {
  const std::string text = Stamp(std::to_string(kNow + 60000));
  const EmbeddedData data(text, kNow);
  EXPECT_EQ(data.Get("session"), "0123456789abcdef");
  EXPECT_EQ(data.Get("client_id"), "5.6");
  EXPECT_EQ(data.Get("user_agent_override"), "Mozilla%2F5.0");
  EXPECT_EQ(data.Get("missing"), "");
  // No expires_at means no expiry, so this stamp is in use and Get returns empty only because 5 is
  // no string.
  const EmbeddedData numbers("{\"session\":5}", kNow);
  EXPECT_EQ(numbers.Get("session"), "") << "members are strings";

  // The text is 8 + n bytes, 9 to 14, so each remainder modulo 3, and with it each padding length,
  // comes up twice: 9 bytes give 12 characters, 10 give 16.
  for (size_t n : {1u, 2u, 3u, 4u, 5u, 6u}) {
    const std::string small = "{\"a\":\"" + std::string(n, 'x') + "\"}";
    const std::string encoded = EmbeddedData(small, kNow).GetEncodedText();
    EXPECT_EQ(encoded.size(), 4 * ((small.size() + 2) / 3)) << small;
    EXPECT_EQ(DecodeBase64(encoded), small);
  }
  EXPECT_EQ(DecodeBase64(data.GetEncodedText()), text);
}

// Stamps as the reader finds them in program files.
TEST(EmbeddedDataTest, StampsReadFromProgramFiles) {
  struct Row {
    const char* what;
    std::string stamp;
    // Empty marks a stamp that must be rejected; it then also means that no Base64 text is
    // expected.
    std::string session;
  } rows[] = {
      {"valid", Stamp(std::to_string(kNow + 1)), "0123456789abcdef"},
      {"expired", Stamp(std::to_string(kNow - 1)), ""},
      {"malformed expiry", Stamp("soon"), ""},
      {"no JSON", "session=0123456789abcdef", ""},
  };
  testing_support::TempDir dir;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    pe_fixtures::PeFile file;
    // The stamp comes after a signature entry, so the reader has to pick it out from among the
    // table's entries.
    file.entries = {pe_fixtures::SignatureEntry(), pe_fixtures::StampEntry(row.stamp)};
    const std::string path = (dir.path() / "program.exe").string();
    testing_support::WriteFile(path, file.Serialize());
    std::ostringstream log;
    const EmbeddedData data(ReadStampText(path, log), kNow);
    EXPECT_EQ(data.Get("session"), row.session);
    EXPECT_EQ(data.GetEncodedText().empty(), row.session.empty());
  }
}

TEST(SessionHashTest, ValidHashes) {
  // The last one has 31 characters, the longest length allowed; the bad list below has the same
  // digits with one more.
  for (const char* good : {"a", "0123456789", "AbC9", "0123456789012345678901234567890"}) {
    EXPECT_TRUE(IsValidSessionHash(good)) << good;
  }
  for (const char* bad :
       {"", "01234567890123456789012345678901", "x\n--switcherbeta", "a b", "a-b", "a=b", "\xC3\xA9"}) {
    EXPECT_FALSE(IsValidSessionHash(bad)) << bad;
  }
}

TEST(SessionHashTest, GeneratedHashesAreDecimal64BitNumbers) {
  for (int i = 0; i < 200; ++i) {
    const std::string hash = NewSessionHash();
    ASSERT_FALSE(hash.empty());
    EXPECT_LE(hash.size(), 20u);
    EXPECT_EQ(hash.find_first_not_of("0123456789"), std::string::npos) << hash;
    EXPECT_TRUE(hash == "0" || hash[0] != '0') << hash;
    EXPECT_TRUE(IsValidSessionHash(hash));
  }
  EXPECT_NE(NewSessionHash(), NewSessionHash());
  // Twenty bytes hold 20 digits but not the terminator, so the call must return without writing.
  char small[20] = "unchanged";
  NewSessionHash(small, sizeof small);
  EXPECT_STREQ(small, "unchanged") << "no room for 20 digits";
}

TEST(SessionHashTest, MaskTable) {
  EXPECT_EQ(MaskForLog(""), "");
  EXPECT_EQ(MaskForLog("abcd"), "****");
  EXPECT_EQ(MaskForLog("abcde"), "abcd*");
  EXPECT_EQ(MaskForLog("12345678901234567890"), "1234****************");
}

TEST(SessionHashTest, ResolveTable) {
  struct Row {
    const char* what;
    std::string option;
    std::string stamp;
    bool setup;
    std::string hash;  // empty: a generated one
    std::string line;  // the log line, with the hash masked
  } rows[] = {
      {"the stamp's session in setup mode", "", "abcdef123", true, "abcdef123",
       "I [Main] Session hash extracted from process. hash=abcd*****"},
      {"an empty stamp session", "", "", true, "", "I [Main] Session hash generated. hash="},
      {"launcher mode always makes one", "", "abcdef123", false, "", "I [Main] Session hash generated. hash="},
      {"a session that would add an agent option", "", "x\n--switcherbeta", true, "",
       "W [Main] Ignoring a malformed session hash in the download data"},
      {"the option first", "opt12345", "abcdef123", true, "opt12345", "I [Main] Session hash found: opt1****"},
      {"a malformed option falls back", "a b", "abcdef123", true, "abcdef123",
       "W [Main] Ignoring a malformed session hash given on the command line"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    LogCapture capture;
    const SessionHash result = TakeSessionHash(row.option, row.stamp, row.setup);
    EXPECT_EQ(result.generated, row.hash.empty());
    if (row.hash.empty()) {
      EXPECT_TRUE(IsValidSessionHash(result.hash));
    } else {
      EXPECT_EQ(result.hash, row.hash);
    }
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_FALSE(lines.empty());
    // Compared as a prefix, since a generated hash differs from run to run and its masked digits
    // follow the expected text.
    EXPECT_EQ(lines[0].substr(0, row.line.size()), row.line);
    // Rows that warn first log a second line with the masked hash, so all lines are searched, not
    // just the first.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(result.hash), std::string::npos) << "the hash is masked: " << line;
    }
  }
}

}  // namespace
}  // namespace Wickstart
