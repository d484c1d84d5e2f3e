/*
 * Checks the string table from its JSON sources to the texts a user sees. The fixture tests write
 * one tagged text file per locale, run the text compiler on them, and load the resulting
 * STRINGS.BIN into a local StringTable, so they do not depend on the shipped translations. The
 * built-in tests load the program's own resource instead and compare it with the English test
 * data. The remaining tests cover format checking, broken input and the mapping from POSIX locale
 * names to language identifiers. The process-wide table and the environment variables outlive a
 * test, so tests that use them set the state they need first.
 */
#include "setup/string_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "setup/english_texts_test_data.h"
#include "setup/string_table_resource.h"
#include "setup/text_compiler_test_support.h"

namespace Wickstart {
namespace {

using testing_support::Quote;
using testing_support::ReadFile;
using testing_support::RunTextCompiler;
using testing_support::SourceDir;
using testing_support::TempDir;
using testing_support::WriteFile;

// The order matters: it is also the record order that LocaleNames() must return for both the
// compiled and the built-in table.
const char* const kLocales[] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                "koKR", "plPL", "ptBR", "ruRU", "thTH", "zhCN", "zhTW"};

// A locale file: the English texts, each tagged with the locale for every other locale.
std::string LocaleFile(const std::string& locale, const std::string& skip_key = "", const std::string& replace_key = "",
                       const std::string& replacement = "") {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, text, placeholder] : testdata::kEnglishStrings) {
    if (key == skip_key) continue;
    // The tag shows which locale's block answered a lookup: "Cancel" becomes "[deDE] Cancel" for
    // deDE and stays "Cancel" for enUS.
    std::string value = locale == "enUS" ? text : "[" + locale + "] " + text;
    // The replacement drops the tag as well, so a case controls the whole text, including its
    // conversions.
    if (key == replace_key) value = replacement;
    // The comma goes before every entry but the first, because JSON allows none after the last,
    // whichever key was skipped.
    out += (first ? "\n  " : ",\n  ") + Quote(key) + ": " + Quote(value);
    first = false;
  }
  return out + "\n}\n";
}

// The program's locale metadata with fixture texts for every locale, compiled into a table.
class StringTableFixture : public ::testing::Test {
 protected:
  void WriteAllLocales() {
    for (const char* locale : kLocales) {
      WriteFile(dir_.path() / "texts" / (std::string(locale) + ".json"), LocaleFile(locale));
    }
  }

  // Paths are in single quotes because RunTextCompiler passes the arguments to a shell. The
  // metadata is the program's own locales.json; only the texts and the output lie in the temporary
  // folder.
  testing_support::ToolResult Compile() {
    return RunTextCompiler(dir_, "strings --meta '" + SourceDir() + "/resources/strings/locales.json' --texts '" +
                                     (dir_.path() / "texts").string() + "' --out '" +
                                     (dir_.path() / "STRINGS.BIN").string() + "'");
  }

  // Returns void because the ASSERT macros need it. A failed assertion ends this helper only; the
  // calling test goes on with whatever the table holds.
  void CompileAndLoad(StringTable& table) {
    WriteAllLocales();
    const auto result = Compile();
    ASSERT_EQ(result.status, 0) << result.errors;
    ASSERT_TRUE(table.Load(ReadFile(dir_.path() / "STRINGS.BIN")));
  }

  // GoogleTest builds a new fixture object per test, so each test has its own folder and sees no
  // files of another.
  TempDir dir_;
};

TEST_F(StringTableFixture, RecordsAliasesAndFontsReadBack) {
  StringTable table;
  CompileAndLoad(table);
  EXPECT_EQ(table.LocaleNames(), std::vector<std::string>(std::begin(kLocales), std::end(kLocales)));
  EXPECT_EQ(table.Aliases(),
            (std::map<std::string, std::string>{{"enCN", "zhCN"}, {"enTW", "zhTW"}, {"ptPT", "ptBR"}}));
  // zhCN and ruRU have two identifiers each and the other thirteen locales one each: 4 + 13 = 17.
  EXPECT_EQ(table.lang_id_count(), 17u);
  EXPECT_EQ(table.Keys().size(), 36u);

  const StringTableLocale* zh = table.FindLocale("zhCN");
  ASSERT_NE(zh, nullptr);
  EXPECT_EQ(zh->region, "CN");
  EXPECT_FALSE(zh->decimal_comma);
  EXPECT_EQ(zh->lang_ids, (std::vector<uint16_t>{0x0804, 0x1004}));
  EXPECT_EQ(zh->native_name, "简体中文");
  EXPECT_EQ(zh->english_name, "Simplified Chinese");
  const StringTableLocale* ru = table.FindLocale("ruRU");
  ASSERT_NE(ru, nullptr);
  EXPECT_EQ(ru->lang_ids, (std::vector<uint16_t>{0x0019, 0x0023}));
  EXPECT_TRUE(ru->decimal_comma);
  EXPECT_EQ(ru->region, "");
  EXPECT_EQ(table.FindLocale("esES")->native_name, "Español (EU)");

  EXPECT_EQ(table.FallbackFonts("thTH"), (std::vector<std::string>{"Tahoma"}));
  EXPECT_EQ(table.FallbackFonts("jaJP").size(), 6u);
  EXPECT_EQ(table.FallbackFonts("jaJP").front(), "メイリオ");
  EXPECT_TRUE(table.FallbackFonts("deDE").empty());
  // Accepts one face of the zhTW list and one of the zhCN list. The koKR and enUS lists hold
  // neither, so they answer an empty string.
  const auto installed = [](const std::string& face) { return face == "Hei TC" || face == "SimSun"; };
  EXPECT_EQ(table.FallbackFont("zhTW", installed), "Hei TC");
  EXPECT_EQ(table.FallbackFont("zhCN", installed), "SimSun");
  EXPECT_EQ(table.FallbackFont("koKR", installed), "");
  EXPECT_EQ(table.FallbackFont("enUS", installed), "");
}

TEST_F(StringTableFixture, LocaleSelectionAndLookups) {
  StringTable table;
  CompileAndLoad(table);
  // No locale matches identifier 0, so the default becomes enUS.
  table.SelectDefaultLocale(0);
  EXPECT_EQ(table.default_locale(), "enUS");
  EXPECT_EQ(table.CurrentLocaleName(), "enUS");
  EXPECT_EQ(table.Lookup("Btn_Cancel"), "Cancel");
  EXPECT_EQ(table.Lookup("Nope"), "{Nope}");

  struct Case {
    const char* requested;
    const char* selected;
  };
  // Covers the three ways a request resolves: the locale's own record, an alias target, and the
  // default locale for unknown or empty names. The current name is that of the record found, so
  // "ptPT" reads back as "ptBR".
  const Case cases[] = {
      {"deDE", "deDE"}, {"ptPT", "ptBR"}, {"enCN", "zhCN"}, {"enTW", "zhTW"},
      {"xxXX", "enUS"}, {"", "enUS"},     {"enGB", "enGB"},
  };
  for (const Case& c : cases) {
    table.SelectLocale(c.requested);
    EXPECT_EQ(table.CurrentLocaleName(), c.selected) << c.requested;
  }
  table.SelectLocale("ptPT");
  EXPECT_EQ(table.Lookup("Btn_Close"), "[ptBR] Close");
  EXPECT_EQ(table.Lookup("Missing_Key"), "{Missing_Key}");

  // With a default locale from the user's language, unknown locales fall back to it.
  table.SelectDefaultLocale(0x0c07);
  // 0x0c07 has no exact record. Its low ten bits, 0x0c07 & 0x3ff = 0x007, are the primary language
  // that deDE lists.
  EXPECT_EQ(table.default_locale(), "deDE");
  table.SelectLocale("xxXX");
  EXPECT_EQ(table.CurrentLocaleName(), "deDE");
}

TEST_F(StringTableFixture, ChooseLocaleFromLangIdTable) {
  StringTable table;
  CompileAndLoad(table);
  struct Case {
    uint16_t lang_id;
    const char* locale;
  };
  // Exact identifiers win over primary languages: 0x0c0a is listed by esES, while 0x040a reduces
  // to 0x00a and gives esMX. 0x0423 reduces to 0x023, the second identifier of ruRU. 0x081e stays
  // without a locale although 0x041e gives thTH, because thTH lists only the full identifier.
  const Case cases[] = {
      {0x0c07, "deDE"}, {0x0407, "deDE"}, {0x0809, "enGB"}, {0x0409, "enUS"}, {0x0c09, "enUS"}, {0x2c0a, "esMX"},
      {0x080a, "esMX"}, {0x0c0a, "esES"}, {0x040a, "esMX"}, {0x040c, "frFR"}, {0x0410, "itIT"}, {0x0411, "jaJP"},
      {0x0412, "koKR"}, {0x0415, "plPL"}, {0x0416, "ptBR"}, {0x0816, "ptBR"}, {0x0419, "ruRU"}, {0x0423, "ruRU"},
      {0x041e, "thTH"}, {0x081e, ""},     {0x0804, "zhCN"}, {0x1004, "zhCN"}, {0x0404, "zhTW"}, {0x0c04, "zhTW"},
      {0x0413, ""},     {0x0000, ""},
  };
  for (const Case& c : cases) {
    // Printed in hex so that a failure shows the identifier as the table above writes it.
    EXPECT_EQ(table.ChooseLocaleFromLangId(c.lang_id), c.locale) << std::hex << c.lang_id;
  }
}

TEST_F(StringTableFixture, FormatByteSizeTable) {
  StringTable table;
  CompileAndLoad(table);
  table.SelectDefaultLocale(0x0409);
  struct Case {
    uint64_t count;
    const char* text;
  };
  // Digits are cut after "%.2f", not rounded again: 99990 gives 99.99 and then "99.9", and
  // 12345678 gives "12.35" and then "12.3". The unit is settled by the value before printing, so
  // 999999 stays in KB. Terabytes are the last unit, so larger counts just gain digits.
  const Case cases[] = {
      {0, "0.00 bytes"},
      {999, "999 bytes"},
      {1000, "1.00 KB"},
      {1500, "1.50 KB"},
      {99990, "99.9 KB"},
      {999999, "1000 KB"},  // 999.999 prints as 1000.00
      {12345678, "12.3 MB"},
      {3500000000ull, "3.50 GB"},
      {5000000000000000ull, "5000 TB"},
      {18446744073709551615ull, "18446744 TB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.FormatByteSize(c.count), c.text) << c.count;
  }
  table.SelectLocale("deDE");
  // The comma replaces the point in the number only; the unit text comes from the selected locale,
  // as its tag shows. koKR below keeps the point.
  EXPECT_EQ(table.FormatByteSize(1500), "[deDE] 1,50 KB");
  EXPECT_EQ(table.FormatByteSize(12345678), "[deDE] 12,3 MB");
  EXPECT_EQ(table.FormatByteSize(999), "[deDE] 999 bytes");
  table.SelectLocale("koKR");
  EXPECT_EQ(table.FormatByteSize(1500), "[koKR] 1.50 KB");
}

TEST_F(StringTableFixture, FormattedStringsAreChecked) {
  StringTable table;
  CompileAndLoad(table);
  table.SelectDefaultLocale(0x0409);
  EXPECT_EQ(table.Format("Installing_App", {int64_t{42}}), "Installing Tessaline... (42%)");
  EXPECT_EQ(table.Format("Install_Space_Requirements", {std::string("1 GB"), std::string("2 GB")}),
            "1 GB Required, 2 GB Available");
  // Arguments that do not fit the text's conversions never reach a format: the text is shown.
  EXPECT_EQ(table.Format("Installing_App", {std::string("x")}), "Installing Tessaline... (%d%%)");
  EXPECT_EQ(table.Format("Install_Space_Requirements", {std::string("1 GB")}), "%s Required, %s Available");
  // A surplus argument is a mismatch too, and the text comes back as it is.
  EXPECT_EQ(table.Format("Btn_Cancel", {int64_t{1}}), "Cancel");
  EXPECT_EQ(table.Format("Unknown", {}), "{Unknown}");
  // The result is cut at 1023 bytes, never inside a character.
  const std::string long_arg(1022, 'a');
  const std::string cut = table.Format("Bytes", {long_arg + "é"});
  EXPECT_EQ(cut, long_arg);
}

TEST(FormatCheckedTest, Table) {
  struct Case {
    const char* format;
    std::vector<FormatArgument> arguments;
    bool ok;
    const char* out;
  };
  // Widths such as "%5s" and a lone "%" at the end are refused, just like unknown conversions and
  // wrong argument counts.
  const Case cases[] = {
      {"%s and %d%%", {std::string("a"), int64_t{-3}}, true, "a and -3%"},
      {"plain", {}, true, "plain"},
      {"%s", {}, false, ""},
      {"%d", {std::string("x")}, false, ""},
      {"%s", {std::string("a"), std::string("b")}, false, ""},
      {"%n", {int64_t{1}}, false, ""},
      {"%5s", {std::string("a")}, false, ""},
      {"100%", {}, false, ""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(FormatChecked(c.format, c.arguments, out), c.ok) << c.format;
    // The output is compared only on success; after a refusal this test expects nothing of its
    // content.
    if (c.ok) {
      EXPECT_EQ(out, c.out) << c.format;
    }
  }
}

TEST(StringTableTest, MissingOrBrokenTableLeavesItEmpty) {
  StringTable table;
  EXPECT_FALSE(table.Load(""));
  // With no records there is no locale to make current, yet selecting and looking up must still
  // work.
  table.SelectDefaultLocale(0x0409);
  EXPECT_EQ(table.Lookup("Btn_Cancel"), "{Btn_Cancel}");
  EXPECT_EQ(table.CurrentLocaleName(), "");
  EXPECT_EQ(table.FindLocale("enUS"), nullptr);
  // The length is given explicitly because the bytes contain zeros, at which a plain C string
  // would end.
  EXPECT_FALSE(table.Load(std::string("Str\0\1\0\0\0", 8)));
  std::string header("Str\0\1\0\0\0", 8);
  // Makes 32 bytes in all, with 0xff in every byte after the first eight.
  header += std::string(24, '\xff');
  EXPECT_FALSE(table.Load(header));
}

TEST_F(StringTableFixture, TruncatedTablesAreRefused) {
  WriteAllLocales();
  ASSERT_EQ(Compile().status, 0);
  const std::string bytes = ReadFile(dir_.path() / "STRINGS.BIN");
  StringTable table;
  // The complete bytes must load first, so that the refusals below can only come from the cut.
  ASSERT_TRUE(table.Load(bytes));
  // The cuts range from near the start to a single missing byte at the end.
  for (size_t size : {size_t{31}, size_t{100}, bytes.size() / 2, bytes.size() - 1}) {
    EXPECT_FALSE(table.Load(bytes.substr(0, size))) << size;
  }
}

TEST_F(StringTableFixture, CompilerRefusesIncompleteOrMismatchedSources) {
  struct Case {
    const char* what;
    const char* locale;
    std::string file;  // empty: the file is removed
    const char* message;
  };
  // Each row spoils one locale's file and names a part of the error expected for it. The "Nope"
  // file also lacks every real key, hence "missing keys". The koKR row leaves out Btn_Cancel
  // before inserting it with the number 3 after the opening brace, so the key is not there twice.
  const Case cases[] = {
      {"a missing locale", "jaJP", "", "jaJP.json: missing"},
      {"a missing key", "frFR", LocaleFile("frFR", "Btn_Close"), "missing keys: Btn_Close"},
      {"an unknown key", "frFR", "{\"Nope\": \"x\"}", "missing keys"},
      {"a wrong conversion", "deDE", LocaleFile("deDE", "", "Bytes", "%d Bytes"), "Bytes: conversions"},
      {"a dropped conversion", "itIT", LocaleFile("itIT", "", "Installing_App", "Installazione"),
       "Installing_App: conversions"},
      {"an unsupported conversion", "plPL", LocaleFile("plPL", "", "Kilobytes", "%s KB %n"), "unsupported conversion"},
      {"an added placeholder", "ruRU", LocaleFile("ruRU", "", "Btn_Cancel", "{game_name}"), "placeholders"},
      {"a text that is no string", "koKR", LocaleFile("koKR", "Btn_Cancel").replace(1, 0, "\"Btn_Cancel\": 3,"),
       "must be a string"},
      {"broken JSON", "thTH", "{", "not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Writing all files again repairs what the previous row spoiled, so only one file is wrong at
    // a time.
    WriteAllLocales();
    const auto path = dir_.path() / "texts" / (std::string(c.locale) + ".json");
    if (c.file.empty()) {
      std::filesystem::remove(path);
    } else {
      WriteFile(path, c.file);
    }
    const auto result = Compile();
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
    // The prefix shows that the compiler reported the error itself, rather than the shell or a
    // Python traceback.
    EXPECT_NE(result.errors.find("text_compiler: error:"), std::string::npos) << result.errors;
  }
}

// The conversions of a printf-style text, in order ("%%" is a literal).
std::string Conversions(const std::string& text) {
  std::string out;
  // Comparing i + 1 with the size keeps an empty text from wrapping around and leaves a lone "%"
  // at the end uncounted.
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (text[i + 1] != '%') out += text[i + 1];
    // Steps over the character after the "%". Otherwise the second "%" of "%%d" would start a
    // conversion of its own; "%d%%" gives "d".
    ++i;
  }
  return out;
}

// The table the program carries: every locale, every key, the English texts as the program
// must show them, and in every locale exactly the English text's conversions.
TEST(BuiltInStringTableTest, CompleteInEveryLocale) {
  StringTable table;
  ASSERT_TRUE(table.Load(LoadStringTableResource()));
  EXPECT_EQ(table.LocaleNames(), std::vector<std::string>(std::begin(kLocales), std::end(kLocales)));
  std::vector<std::string> keys;
  for (const auto& [key, text, placeholder] : testdata::kEnglishStrings) keys.push_back(key);
  // Compares the order as well as the set of keys.
  EXPECT_EQ(table.Keys(), keys);
  table.SelectLocale("enUS");
  for (const auto& [key, text, placeholder] : testdata::kEnglishStrings) {
    if (placeholder) {
      // An entry marked as a placeholder must differ from the test data's text in the built-in
      // table.
      EXPECT_NE(table.Lookup(key), text) << key;
    } else {
      EXPECT_EQ(table.Lookup(key), text) << key;
    }
  }
  for (const char* locale : kLocales) {
    table.SelectLocale(locale);
    // An unknown locale would silently select another record, and the checks below would then pass
    // or fail for the wrong language.
    ASSERT_EQ(table.CurrentLocaleName(), locale);
    for (const auto& [key, text, placeholder] : testdata::kEnglishStrings) {
      const std::string localized = table.Lookup(key);
      EXPECT_FALSE(localized.empty()) << locale << " " << key;
      // Arguments are matched by position, so a translation that reorders or changes conversions
      // would no longer fit the caller's arguments.
      EXPECT_EQ(Conversions(localized), Conversions(text)) << locale << " " << key;
    }
  }
}

TEST(BuiltInStringTableTest, ProcessWideTable) {
  LoadStringTable();
  SelectStringTableLocale("ptPT");
  EXPECT_EQ(FindStringTableLocale("ptPT")->name, "ptBR");
  EXPECT_EQ(GetStringTable().CurrentLocaleName(), "ptBR");
  // Leaves the alias target again, since the shared table keeps its selection and the texts below
  // are English.
  SelectStringTableLocale("enUS");
  EXPECT_EQ(LookupString("WindowTitle_MESKSetup"), "Corvale Setup");
  EXPECT_EQ(LookupString("No_Such_Key"), "{No_Such_Key}");
  // The int 7 becomes the int64_t alternative of FormatArgument; the string literal in the next
  // call becomes the std::string one.
  EXPECT_EQ(GetFormattedString("Installing_App", 7), "Installing Tessaline... (7%)");
  EXPECT_EQ(GetFormattedString("Install_Space_Requirements", "1.50 GB", std::string("3.00 TB")),
            "1.50 GB Required, 3.00 TB Available");
  EXPECT_EQ(FormatByteSize(12345678), "12.3 MB");
  EXPECT_EQ(GetLocaleFallbackFont("thTH", [](const std::string& f) { return f == "Tahoma"; }), "Tahoma");
  // Through the drawing layer's font lookup: a face of the list or none, never another.
  for (const char* locale : {"jaJP", "koKR", "thTH", "zhCN", "zhTW", "deDE"}) {
    // Which face is found depends on the fonts of the machine, so only membership in the list can
    // be checked.
    const std::string face = GetLocaleFallbackFont(locale);
    const auto faces = GetStringTable().FallbackFonts(locale);
    EXPECT_TRUE(face.empty() || std::find(faces.begin(), faces.end(), face) != faces.end()) << locale << ": " << face;
  }
  EXPECT_EQ(GetLocaleFallbackFont("deDE"), "");
}

// The worker formats texts while the UI thread changes the locale after the language choice.
TEST(BuiltInStringTableTest, LookupsWhileTheLocaleChanges) {
  // A table of its own, so the switching does not disturb the locale of the process-wide one.
  StringTable table;
  ASSERT_TRUE(table.Load(LoadStringTableResource()));
  std::thread switcher([&] {
    for (int i = 0; i < 2000; ++i) table.SelectLocale(kLocales[i % std::size(kLocales)]);
  });
  // Only non-empty results are expected, as the locale at any moment is unpredictable. The checks
  // are EXPECT, not ASSERT: returning before the join would destroy a running std::thread and
  // terminate the process.
  for (int i = 0; i < 2000; ++i) {
    EXPECT_FALSE(table.Lookup("Btn_Cancel").empty());
    // The counts run from 0 through megabytes to about 2 GB, so several unit texts are looked up
    // during the switching.
    EXPECT_FALSE(table.FormatByteSize(static_cast<uint64_t>(i) * 1000003).empty());
  }
  switcher.join();
}

TEST(LangIdFromPosixLocaleTest, Table) {
  struct Case {
    const char* posix;
    uint16_t lang_id;
  };
  // The codeset and modifier are cut off first, and "-" separates like "_". "de_BE" has no entry
  // of its own and takes the one for "de" alone, 0x0407. "C", "POSIX" and "nl" match no language
  // and give 0.
  const Case cases[] = {
      {"de_AT.UTF-8", 0x0c07},
      {"de_DE.UTF-8", 0x0407},
      {"de_BE", 0x0407},
      {"de", 0x0407},
      {"en_GB.UTF-8", 0x0809},
      {"en_US.utf8", 0x0409},
      {"en_IN", 0x4009},
      {"es_ES@euro", 0x0c0a},
      {"es_AR.UTF-8", 0x2c0a},
      {"es_MX", 0x080a},
      {"fr_CA", 0x0c0c},
      {"ja_JP.UTF-8", 0x0411},
      {"ko_KR.eucKR", 0x0412},
      {"pl_PL", 0x0415},
      {"pt_BR", 0x0416},
      {"pt_PT", 0x0816},
      {"ru_RU.KOI8-R", 0x0419},
      {"be_BY", 0x0423},
      {"th_TH", 0x041e},
      {"zh_CN.GB18030", 0x0804},
      {"zh_SG", 0x1004},
      {"zh_TW.Big5", 0x0404},
      {"zh_HK", 0x0c04},
      {"C", 0},
      {"POSIX", 0},
      {"C.UTF-8", 0},
      {"nl_NL", 0},
      {"", 0},
      {"en-US", 0x0409},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LangIdFromPosixLocale(c.posix), c.lang_id) << c.posix;
  }
}

TEST(GetUserDefaultLangIdTest, MessagesLocaleOrder) {
  // Restores the three variables afterwards.
  struct Saved {
    const char* name;
    std::string value;
    // Tells an unset variable from one set to an empty value, so each can be put back as it was.
    bool set;
  };
  std::vector<Saved> saved;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(name);
    // The value is copied because later setenv calls may invalidate the pointer from getenv.
    saved.push_back({name, v ? v : "", v != nullptr});
  }
  setenv("LANG", "fr_FR.UTF-8", 1);
  setenv("LC_MESSAGES", "de_AT.UTF-8", 1);
  // An empty LC_ALL counts as unset, so LC_MESSAGES decides: de_AT gives 0x0c07, although LANG
  // names French.
  setenv("LC_ALL", "", 1);
  EXPECT_EQ(GetUserDefaultLangId(), 0x0c07);
  setenv("LC_ALL", "ja_JP.UTF-8", 1);
  EXPECT_EQ(GetUserDefaultLangId(), 0x0411);
  unsetenv("LC_ALL");
  unsetenv("LC_MESSAGES");
  EXPECT_EQ(GetUserDefaultLangId(), 0x040c);
  unsetenv("LANG");
  EXPECT_EQ(GetUserDefaultLangId(), 0);
  // The checks above do not end the test on failure, so this loop still restores the environment
  // for later tests.
  for (const Saved& s : saved) {
    if (s.set) {
      setenv(s.name, s.value.c_str(), 1);
    } else {
      unsetenv(s.name);
    }
  }
}

}  // namespace
}  // namespace Wickstart
