/*
 * Checks the configuration readers and the two records parsed with them, mostly on short texts
 * built from three hexadecimal keys, with two fuller sample texts taken from the fixtures. The
 * reader tests pin down what counts as a word, a key or a number and how a malformed line affects
 * lookups before and after it. The two Rules tests run tables of texts through Parse and compare
 * both its answer and the logged message. Those messages carry the owner key and the line of the
 * refused word, so changing a wording or the order of checks in the parser shows up here.
 */
#include "content/formats/config.h"

#include <gtest/gtest.h>

#include "content/core/test_log_capture.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn {
namespace {

const std::string k1 = "00112233445566778899aabbccddeeff";
const std::string k2 = "ffeeddccbbaa99887766554433221100";
const std::string k3 = "0123456789abcdef0123456789abcdef";
// Four bytes, so messages print this key as '12345678', the name expected throughout the tables
// below.
const Key kOwn(reinterpret_cast<const uint8_t*>("\x12\x34\x56\x78"), 4);

// One text covers the lenient side of the readers: a comment line, leading blanks, a carriage
// return, a punctuated name with an empty value, a repeated name and a last line without a
// newline.
TEST(ConfigReaders, LinesWordsAndKeys) {
  const std::string text = "# comment\n  root =  " + k1 + " \r\nname.x-y_z=\nroot = " + k2 + "\nsizes = 12ab 7\nlast=1";
  const char* v;
  size_t n;
  ASSERT_EQ(Config::FindValue(text.data(), text.size(), "root", &v, &n), 1);
  EXPECT_EQ(std::string(v, n), k1);  // first occurrence; blanks and CR trimmed
  EXPECT_EQ(Config::FindValue(text.data(), text.size(), "name.x-y_z", &v, &n), 1);
  EXPECT_EQ(n, 0u);
  EXPECT_EQ(Config::FindValue(text.data(), text.size(), "last", &v, &n), 1);
  EXPECT_EQ(Config::FindValue(text.data(), text.size(), "Root", &v, &n), 0);
  // Without a name the call only checks the form of the lines, so 0 here means that the end was
  // reached with no malformed line.
  EXPECT_EQ(Config::FindValue(text.data(), text.size(), nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(Config::CountValues(text.data(), text.size(), "sizes"), 2u);
  std::vector<uint64_t> sizes;
  EXPECT_TRUE(Config::GetSizes(text.data(), text.size(), "sizes", &sizes));
  // Digits count up to the first other character, so "12ab" reads as 12; a word has to start with
  // a digit, as the "ab12" case in the next test shows.
  EXPECT_EQ(sizes, (std::vector<uint64_t>{12, 7}));

  // A lookup stops at the first malformed line. "a" stands before it and is still found, while "b"
  // stands after it and gives -1 rather than 1.
  const std::string bad = "a = 1\nno equals sign\nb = 2\n";
  EXPECT_EQ(Config::FindValue(bad.data(), bad.size(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(Config::FindValue(bad.data(), bad.size(), "a", &v, &n), 1);
  EXPECT_EQ(Config::FindValue(bad.data(), bad.size(), "b", &v, &n), -1);

  // "abxy" yields one byte because its hexadecimal digits stop after "ab". "abc" has an odd number
  // of digits and is refused, but only when the second key is asked for: with a count of 1 that
  // word does no harm.
  const std::string keys = "k = abxy abc\nw = one two\n";
  Key key[2];
  EXPECT_EQ(Config::ReadKeys(keys.data(), keys.size(), "k", key, 1), 1);
  EXPECT_EQ(key[0].size(), 1u);                                            // "ab" before the non-hex rest
  EXPECT_EQ(Config::ReadKeys(keys.data(), keys.size(), "k", key, 2), -1);  // odd word
  const char* words[2];
  // Eight bytes are exactly enough: "one" and "two" take four each with their NULs. The last check
  // offers 7 and must get -1.
  char buffer[8];
  EXPECT_EQ(Config::ReadWords(keys.data(), keys.size(), "w", words, 2, buffer, sizeof buffer), 1);
  EXPECT_STREQ(words[1], "two");
  EXPECT_EQ(Config::ReadWords(keys.data(), keys.size(), "w", words, 2, buffer, 7), -1);
}

TEST(ConfigReaders, ErrorsOfKeysAndSizes) {
  testing::LogCapture log("Config");
  // The two numbers fail for different reasons. The one in "huge" has 20 digits, an allowed
  // length, but exceeds the 64-bit maximum of 18446744073709551615; the one in "long" has 21
  // digits and is refused for its length, with the other message.
  const std::string text = "odd = abc\nsize = ab12\nhuge = 1 99999999999999999999\nlong = 123456789012345678901\n";
  std::vector<Key> keys;
  EXPECT_FALSE(Config::GetKeys(text.data(), text.size(), "odd", &keys));
  EXPECT_TRUE(log.Contains("bad 'odd' keys in build configuration"));
  std::vector<uint64_t> sizes;
  EXPECT_FALSE(Config::GetSizes(text.data(), text.size(), "size", &sizes));
  EXPECT_TRUE(log.Contains("invalid field 'size' in build configuration"));
  EXPECT_FALSE(Config::GetSizes(text.data(), text.size(), "huge", &sizes));
  EXPECT_TRUE(log.Contains("invalid field 'huge' in build configuration"));  // beyond 64 bits
  EXPECT_FALSE(Config::GetSizes(text.data(), text.size(), "long", &sizes));
  EXPECT_TRUE(log.Contains("bad 'long' in build configuration"));  // longer than 20 digits
}

TEST(BuildConfig, ParsesEachKeyKind) {
  // The lines added here give the partial priority key and the vfs root with its sizes; the other
  // values expected below come from the fixture.
  std::string text = fixtures::SampleBuildConfig().Text();
  text += "partial-priority = " + k3 + "\nvfs-root = " + k1 + " " + k2 + "\nvfs-root-size = 10 20\n";
  BuildConfig c;
  ASSERT_TRUE(c.Parse(text.data(), text.size(), kOwn));
  EXPECT_EQ(c.ownKey, kOwn);
  EXPECT_FALSE(c.rootKey.empty());
  EXPECT_FALSE(c.installKeys[1].empty());
  EXPECT_EQ(c.installSizes[0], 1210u);
  EXPECT_EQ(c.downloadSizes[1], 40233u);
  EXPECT_EQ(c.patchSizes[0], 2311u);
  EXPECT_FALSE(c.patchConfigKey.empty());
  EXPECT_EQ(c.partialPriorityKey.ToHex(), k3);
  // Sizes beyond 32 bits are kept whole.
  EXPECT_EQ(c.encodingSizes[0], 5368709120u);
  // This is 2^32 + 4, so a size squeezed through 32 bits would come back as 4.
  EXPECT_EQ(c.encodingSizes[1], 4294967300u);
  EXPECT_EQ(c.vfsRootKeys[1].ToHex(), k2);
  EXPECT_EQ(c.vfsRootSizes[1], 20u);
  EXPECT_FALSE(c.plainData);

  // A root key alone makes a valid build. With no 'encoding' line the record is marked as plain
  // data instead of being refused.
  BuildConfig plain;
  std::string minimal = "root = " + k1 + "\n";
  ASSERT_TRUE(plain.Parse(minimal.data(), minimal.size(), kOwn));
  EXPECT_TRUE(plain.plainData);
}

// One row of a rules table, shared by the build and the CDN tests. The message is looked for
// whatever ok says, because some accepted texts still log a complaint; an empty message skips the
// check and does not demand a silent parse.
struct BuildCase {
  const char* label;
  std::string text;
  bool ok;
  std::string message;
};

TEST(BuildConfig, Rules) {
  const std::string root = "root = " + k1 + "\n";
  const std::string enc = "encoding = " + k1 + " " + k2 + "\n";
  const BuildCase cases[] = {
      {"malformed line anywhere", root + enc + "encoding-size = 1 2\nbroken line\n", false,
       "invalid build configuration '12345678': line 'broken line' at line 4: must be 'name = value'"},
      {"empty root", "root =\n", false, "missing 'root' key in build configuration '12345678'"},
      {"odd root key", "root = abc\n", false,
       "bad 'root' keys in build configuration '12345678': value of 'root' 'abc' at line 1: must be a key of 2 to 46 "
       "hexadecimal digits"},
      {"encoding size not a number", root + enc + "encoding-size = 5 x6\n", false,
       "invalid field 'encoding-size' in build configuration '12345678': value of 'encoding-size' 'x6' at line 3: "
       "must be a decimal size"},
      {"patch without size", root + "patch = " + k2 + "\n", false,
       "missing 'patch-size' in build configuration '12345678'"},
      {"patch size count", root + "patch = " + k2 + "\npatch-size = 1 2\n", false,
       "invalid combination with 'patch' and 'patch-size' in build configuration '12345678'"},
      {"download without size", root + "download = " + k2 + "\n", true, ""},
      {"download size count", root + "download = " + k2 + "\ndownload-size = 1 2\n", false,
       "invalid combination with 'download' and 'download-size' in build configuration '12345678'"},
      {"install size count", root + "install = " + k2 + " " + k3 + "\ninstall-size = 1\n", false,
       "invalid combination with 'install' and 'install-size' in build configuration '12345678'"},
      {"one encoding key", root + "encoding = " + k1 + "\n", false,
       "unexpected number of 'encoding' keys in build configuration '12345678' (should be exactly 2)"},
      {"three encoding keys", root + "encoding = " + k1 + " " + k2 + " " + k3 + "\nencoding-size = 1 2 3\n", true, ""},
      {"three keys two sizes", root + "encoding = " + k1 + " " + k2 + " " + k3 + "\nencoding-size = 1 2\n", false,
       "'encoding' and 'encoding-size' are mismatched in build configuration '12345678'"},
      {"no encoding sizes", root + enc, true, "missing encoding table sizes in build configuration '12345678'"},
      {"second size zero", root + enc + "encoding-size = 5 0\n", false,
       "unexpected number of fields in 'encoding-size' in build configuration '12345678' (should be exactly 2)"},
      {"one vfs root", root + enc + "encoding-size = 5 6\nvfs-root = " + k3 + "\n", false,
       "invalid 'vfs-root' in build configuration '12345678': keys 1: must be 2"},
      {"vfs root one size", root + enc + "encoding-size = 5 6\nvfs-root = " + k1 + " " + k3 + "\nvfs-root-size = 1\n",
       false, "invalid 'vfs-root-size' in build configuration '12345678': sizes 1: must be 2"},
      {"unreadable vfs root counts as absent", root + enc + "encoding-size = 5 6\nvfs-root = abc\n", true,
       "bad 'vfs-root' keys in build configuration"},
      {"CRLF and comments", "# c\r\n\r\n  root = " + k1 + "\r\n", true, ""},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Declared inside the loop, so a capture lives for one case and an earlier case's message
    // cannot satisfy a later one.
    testing::LogCapture log;
    BuildConfig b;
    EXPECT_EQ(b.Parse(c.text.data(), c.text.size(), kOwn), c.ok);
    if (!c.message.empty()) {
      // On failure the last captured line is printed, which usually shows the wording that was
      // logged instead; back() must not be called when nothing was captured.
      EXPECT_TRUE(log.Contains(c.message)) << (log.Lines().empty() ? "" : log.Lines().back());
    }
  }
}

TEST(CdnConfig, ParsesArchivesAndIndices) {
  std::string text = fixtures::SampleCdnConfig().Text();
  CdnConfig c;
  // Parse takes no key here, unlike BuildConfig::Parse, so the owner sets it beforehand.
  c.ownKey = kOwn;
  ASSERT_TRUE(c.Parse(text.data(), text.size()));
  EXPECT_EQ(c.archiveCount(), 3u);
  // The third size is above 4294967296 and so also proves that index sizes keep more than 32 bits.
  EXPECT_EQ(c.archiveIndexSizes, (std::vector<uint64_t>{4096, 8192, 5000000000}));
  EXPECT_FALSE(c.archiveGroup.empty());
  EXPECT_EQ(c.archiveGroupIndexSize, 16384u);
  EXPECT_EQ(c.patchArchiveCount(), 1u);
  EXPECT_EQ(c.patchArchiveIndexSizes, (std::vector<uint64_t>{2048}));
  EXPECT_FALSE(c.fileIndex.empty());
  EXPECT_EQ(c.fileIndexSize, 1024u);
  // An absent patch file index is no error; its key simply stays empty.
  EXPECT_TRUE(c.patchFileIndex.empty());

  // Leaving out the size lines is allowed and gives empty size vectors, not vectors of zeros. The
  // archive group and the file index may be missing as well.
  CdnConfig noSizes;
  std::string t2 = "archives = " + k1 + "\npatch-archives = " + k2 + "\n";
  ASSERT_TRUE(noSizes.Parse(t2.data(), t2.size()));
  EXPECT_TRUE(noSizes.archiveIndexSizes.empty());
  EXPECT_TRUE(noSizes.patchArchiveIndexSizes.empty());
  EXPECT_EQ(noSizes.patchArchiveCount(), 1u);
}

// ownKey stays empty here, so the message goes straight from the kind to the colon, with no quoted
// key between them.
TEST(CdnConfig, WithoutItsKeyNamedByKind) {
  testing::LogCapture log;
  const std::string text = "archives = abc\n";
  CdnConfig cdn;
  EXPECT_FALSE(cdn.Parse(text.data(), text.size()));
  EXPECT_TRUE(log.Contains("bad 'archives' keys in CDN configuration: value of 'archives' 'abc' at line 1"))
      << (log.Lines().empty() ? "" : log.Lines().back());
}

TEST(CdnConfig, Rules) {
  const std::string a = "archives = " + k1 + " " + k2 + "\n";
  // Unlike a build configuration, a CDN configuration is not refused for a malformed line as such.
  // Placed last, after the archive group and both file indices, the line is tolerated. Placed
  // before the archive group it causes a refusal, although a plainly absent group is accepted, and
  // placed first it hides the archives.
  const BuildCase cases[] = {
      {"no archives", "file-index = " + k1 + "\n", false, "no archives in CDN configuration '12345678'"},
      {"archive sizes mismatched", a + "archives-index-size = 1\n", false,
       "archive keys and sizes are mismatched in CDN configuration '12345678': sizes in 'archives-index-size' 1: must "
       "be one per key of 'archives' (2)"},
      // Errors of keys and sizes name the CDN configuration, not a build configuration.
      {"bad archive key", "archives = " + k1 + " zz" + k2 + "\n", false,
       "bad 'archives' keys in CDN configuration '12345678': value of 'archives' 'zz" + k2 + "' at line 1"},
      {"bad archive size", a + "archives-index-size = 1 x\n", false,
       "invalid field 'archives-index-size' in CDN configuration '12345678': value of 'archives-index-size' 'x' at "
       "line 2: must be a decimal size"},
      {"empty archive group", a + "archive-group =\n", false,
       "'archive-group' key too long in CDN configuration '12345678'"},
      {"patch archive sizes", a + "patch-archives = " + k3 + "\npatch-archives-index-size = 1 2\n", false,
       "patch archive keys and sizes are mismatched in CDN configuration '12345678'"},
      {"file index without size", a + "file-index = " + k3 + "\n", false,
       "'file-index-size' invalid in CDN configuration '12345678'"},
      {"bad file index", a + "file-index = xyz\n", false,
       "'file-index' invalid in CDN configuration '12345678': value of 'file-index' 'xyz' at line 2"},
      {"patch file index without size", a + "patch-file-index = " + k3 + "\n", false,
       "'patch-file-index-size' invalid in CDN configuration '12345678'"},
      {"malformed line after every setting read",
       a + "archive-group = " + k3 + "\nfile-index = " + k3 + "\nfile-index-size = 9\npatch-file-index = " + k3 +
           "\npatch-file-index-size = 9\ngarbage\n",
       true, ""},
      {"malformed line before a key setting", a + "garbage\n", false,
       "'archive-group' key too long in CDN configuration '12345678': line 'garbage' at line 2: must be 'name = value'"},
      {"malformed line hides archives", "garbage\n" + a, false,
       "no archives in CDN configuration '12345678': line 'garbage' at line 1: must be 'name = value' (nothing after "
       "it is read)"},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log;
    CdnConfig cdn;
    // Set before Parse so that the messages name the configuration as '12345678', as the table
    // expects.
    cdn.ownKey = kOwn;
    EXPECT_EQ(cdn.Parse(c.text.data(), c.text.size()), c.ok);
    if (!c.message.empty()) {
      EXPECT_TRUE(log.Contains(c.message)) << (log.Lines().empty() ? "" : log.Lines().back());
    }
  }
}

}  // namespace
}  // namespace quarn
