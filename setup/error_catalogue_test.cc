/*
 * Tests error code strings, exception descriptions, placeholder substitution and the catalogues,
 * from compilation to the finished message. The fixture writes small JSON sources to a temporary
 * directory, runs the text compiler on them and loads the resulting bytes, while the built-in
 * catalogues are compared with English test data. Message tests share the process-wide category
 * map, so they fill it first and empty it before they end. The last test runs a separate program
 * and compares its output with a message made in this process.
 */
#include "setup/error_catalogue.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "setup/english_texts_test_data.h"
#include "setup/error_codes.h"
#include "setup/text_compiler_test_support.h"

namespace Wickstart {
namespace {

using testing_support::Quote;
using testing_support::ReadFile;
using testing_support::RunTextCompiler;
using testing_support::TempDir;
using testing_support::WriteFile;

// The order matters: record_names() of each built-in catalogue is compared with this list element
// by element.
const char* const kRecords[] = {"deDE", "enGB", "enUS", "esES", "esMX", "frFR", "itIT", "jaJP",
                                "koKR", "plPL", "ptBR", "ptPT", "ruRU", "thTH", "zhCN", "zhTW"};

// A code string is "HVZTSL", the category padded on the left to three characters, and eight hex
// digits: 2602 is 0xA2A, so it ends in 00000A2A. A negative code shows its two's complement bits.
// A category that is too long is kept whole and the end is cut to hold 17 characters, so "LONGER"
// leaves room for only five digits.
TEST(ErrorCodeStringTest, Table) {
  struct Case {
    std::string text;
    const char* expected;
  };
  const Case cases[] = {
      {FormatWickstartErrorCode(12), "HVZTSLWKS0000000C"},   {FormatWickstartErrorCode(13), "HVZTSLWKS0000000D"},
      {FormatWickstartErrorCode(2000), "HVZTSLWKS000007D0"}, {FormatAgentErrorCode(2602), "HVZTSLAGT00000A2A"},
      {FormatAgentErrorCode(-1), "HVZTSLAGTFFFFFFFF"},       {FormatErrorCode("X", 1), "HVZTSL  X00000001"},
      {FormatErrorCode("LONGER", 1), "HVZTSLLONGER00000"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.text, c.expected);
    EXPECT_EQ(c.text.size(), 17u);
  }
}

TEST(DescribeExceptionTest, Table) {
  // The warning flag is off by default and must survive copying.
  WickstartException warned(WKS_ERROR_DISK_FULL);
  warned.set_warning(true);
  const WickstartException copied(warned);
  EXPECT_TRUE(copied.warning());
  EXPECT_FALSE(WickstartException(WKS_ERROR_DISK_FULL).warning());
  EXPECT_FALSE(AgentException(AGT_ERROR_FILE_IN_USE).warning());

  struct Case {
    // Held by value as the base type, so an AgentException loses its own type here. The expected
    // name "AgentException" therefore has to come from the stored codes, and agent code 0 is
    // described as a setup exception with code 1000, which is 0x3E8. Details are printed in key
    // order, whatever order they were given in.
    WickstartException exception;
    const char* description;
  };
  const Case cases[] = {
      {WickstartException(12), "WickstartException(code=HVZTSLWKS0000000C, details={})"},
      {WickstartException(15, {MakeDirectoryDetail("/d"), MakeMessageDetail("m"), MakeFileDetail("/f")}),
       "WickstartException(code=HVZTSLWKS0000000F, details={directory=/d,file=/f,message=m})"},
      {AgentException(2602, {{"filename", "a.exe"}}),
       "AgentException(code=HVZTSLAGT00000A2A, details={filename=a.exe})"},
      {AgentException(0), "WickstartException(code=HVZTSLWKS000003E8, details={})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DescribeException(c.exception), c.description);
  }
  // MakeErrorScreenTexts relies on this pair: the setup code marks an agent error, and the agent
  // code is nonzero only for one.
  const AgentException agent(2410);
  EXPECT_EQ(agent.code(), kAgentExceptionCode);
  EXPECT_EQ(agent.agent_code(), 2410);
  EXPECT_EQ(WickstartException(13).agent_code(), 0);
}

// The second argument "T" ends up under a key that depends on the error: file for 7, directory for
// 8 and 9, message for the numbers without a mapping of their own, such as 0, 11 and -5. The other
// rows drop it.
TEST(MapProductErrorTest, Table) {
  struct Case {
    int product_error;
    int32_t code;
    ErrorDetails details;
  };
  const Case cases[] = {
      {2, 41, {}},
      {3, 41, {}},
      {4, 40, {}},
      {5, 74, {}},
      {6, 74, {}},
      {7, 52, {{"file", "T"}}},
      {8, 50, {{"directory", "T"}}},
      {9, 15, {{"directory", "T"}}},
      {10, 12, {}},
      {0, 2000, {{"message", "T"}}},
      {1, 2000, {{"message", "T"}}},
      {11, 2000, {{"message", "T"}}},
      {-5, 2000, {{"message", "T"}}},
  };
  for (const Case& c : cases) {
    // The call has to throw, so reaching the next statement is a failure. Handlers are tried in
    // order, which is why the narrower AgentException comes before WickstartException.
    try {
      MapProductError(c.product_error, "T");
      ADD_FAILURE() << "no exception for " << c.product_error;
    } catch (const AgentException&) {
      ADD_FAILURE() << "an agent exception for " << c.product_error;
    } catch (const WickstartException& e) {
      EXPECT_EQ(e.code(), c.code) << c.product_error;
      EXPECT_EQ(e.details(), c.details) << c.product_error;
    }
  }
}

TEST(SubstitutePlaceholdersTest, Table) {
  struct Case {
    const char* text;
    ErrorDetails details;
    const char* expected;
  };
  // The rows fix the edges of the syntax: an unknown suffix or a missing closing brace leaves the
  // text alone, and a key must match in full. In the "{a}{a}{a}" row the value is the placeholder
  // itself, so a search that went back over inserted text would never finish.
  const Case cases[] = {
      {"in use (\"{filename}\").", {{"filename", "C:/a b/x.exe"}}, "in use (\"C:/a b/x.exe\")."},
      {"{size:bytes} at {rate:bps}", {{"size", "1024"}, {"rate", "99"}}, "1024 at 99"},
      {"{size:other} {size}", {{"size", "1"}}, "{size:other} 1"},
      {"{size:byte} {size:bytes", {{"size", "1"}}, "{size:byte} {size:bytes"},
      {"{file}{filename}", {{"file", "F"}, {"filename", "N"}}, "FN"},
      {"{filename}", {{"file", "F"}}, "{filename}"},
      {"no placeholder", {{"file", "F"}}, "no placeholder"},
      {"{a}{a}{a}", {{"a", "{a}"}}, "{a}{a}{a}"},
      {"{{a}}", {{"a", "x"}}, "{x}"},
      {"end {a", {{"a", "x"}}, "end {a"},
      {"{a}", {}, "{a}"},
      // A value holding another detail's placeholder is shown as it is.
      {"{file}: {message}", {{"file", "{message}"}, {"message", "boom"}}, "{message}: boom"},
      {"{message} {file}", {{"file", "F"}, {"message", "{file}"}}, "{file} F"},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    SubstituteDetails(text, c.details);
    EXPECT_EQ(text, c.expected) << c.text;
  }
  // The single-key form accepts suffixes too, and the "{k}" inside the inserted value stays.
  std::string text = "x{k}y{k:bps}z";
  EXPECT_TRUE(SubstitutePlaceholders(text, "k", "<{k}>"));
  EXPECT_EQ(text, "x<{k}>y<{k}>z");
}

// A small catalogue compiled by the text compiler from fixture sources.
class CatalogueFixture : public ::testing::Test {
 protected:
  // Writes one locale's source as a JSON object of decimal code strings to texts, in the order
  // given, so a test can list the codes unsorted. An empty list still writes a file, holding "{}".
  void WriteBlock(const std::string& category, const std::string& locale,
                  const std::vector<std::pair<int, std::string>>& texts) {
    std::string json = "{";
    for (size_t i = 0; i < texts.size(); ++i) {
      json += (i ? ", " : "") + Quote(std::to_string(texts[i].first)) + ": " + Quote(texts[i].second);
    }
    WriteFile(dir_.path() / category / (locale + ".json"), json + "}");
  }

  // The result goes to a .bin file named after the category, which Bytes reads. In the records
  // list "enGB=enUS" makes enGB an alias for the enUS texts; an empty list leaves the option out.
  testing_support::ToolResult Compile(const std::string& category, const std::string& records) {
    return RunTextCompiler(dir_, "catalogue --category " + category + " --texts '" + (dir_.path() / category).string() +
                                     "' --out '" + (dir_.path() / (category + ".bin")).string() + "'" +
                                     (records.empty() ? "" : " --records " + records));
  }

  std::string Bytes(const std::string& category) { return ReadFile(dir_.path() / (category + ".bin")); }

  TempDir dir_;
};

TEST_F(CatalogueFixture, LookupsInEveryRecordAndLocaleChanges) {
  // The three locales list their codes in different orders, yet codes() must come out ascending
  // and each text must stay with its code.
  WriteBlock("WKS", "enUS", {{13, "In use (\"{filename}\")."}, {1001, "Code {error_code}"}, {2, "Two"}});
  WriteBlock("WKS", "deDE", {{2, "Zwei"}, {13, "Benutzt (\"{filename}\")."}, {1001, "Kode {error_code}"}});
  WriteBlock("WKS", "ptBR", {{13, "Em uso (\"{filename}\")."}, {1001, "Código {error_code}"}, {2, "Dois"}});
  const auto result = Compile("WKS", "deDE,enGB=enUS,enUS,ptBR,ptPT=ptBR");
  ASSERT_EQ(result.status, 0) << result.errors;
  // The table only points into this string, so it has to be a named variable that outlives the
  // table and the category map's use of it.
  const std::string bytes = Bytes("WKS");
  LocalizedStringTable table(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  ASSERT_TRUE(table.valid());
  EXPECT_EQ(table.category(), "WKS");
  EXPECT_EQ(table.codes(), (std::vector<uint32_t>{2, 13, 1001}));
  EXPECT_EQ(table.record_names(), (std::vector<std::string>{"deDE", "enGB", "enUS", "ptBR", "ptPT"}));

  std::string text;
  // The current block is enUS although deDE is the first record.
  ASSERT_TRUE(table.Text(2, text));  // enUS first
  EXPECT_EQ(text, "Two");
  EXPECT_FALSE(table.Text(3, text));
  struct Case {
    const char* locale;
    bool found;
    const char* text_of_2;  // after the change
  };
  // The rows run on one table and depend on their order, since a failed change keeps the previous
  // block. "xxXX" still gives "Dois" because ptPT came before it, and the empty name gives "Two"
  // after enGB_. Only the first four characters count, so "ptBRxx" finds ptBR, while "en" is too
  // short.
  const Case cases[] = {
      {"deDE", true, "Zwei"}, {"enGB", true, "Two"},    {"ptPT", true, "Dois"}, {"xxXX", false, "Dois"},
      {"en", false, "Dois"},  {"ptBRxx", true, "Dois"}, {"enGB_", true, "Two"}, {"", false, "Two"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table.SetLocale(c.locale), c.found) << c.locale;
    ASSERT_TRUE(table.Text(2, text));
    EXPECT_EQ(text, c.text_of_2) << c.locale;
  }

  // Through the category map: messages with details, the agent fallback, missing catalogues.
  WriteBlock("AGT", "enUS", {{2602, "Patching \"{filename}\"."}, {704, "No {game_name}."}});
  WriteBlock("AGT", "ptBR", {{2602, "Corrigindo \"{filename}\"."}, {704, "Sem {game_name}."}});
  ASSERT_EQ(Compile("AGT", "enUS,ptBR,ptPT=ptBR").status, 0);
  const std::string agt = Bytes("AGT");
  InitErrorCatalogues({{"AGT", reinterpret_cast<const uint8_t*>(agt.data()), agt.size()},
                       {"WKS", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}},
                      "ptPT");
  // Details the text has no placeholder for, such as "other", are ignored.
  EXPECT_EQ(GetWickstartErrorMessage(13, {{"filename", "/p/x.exe"}, {"other", "y"}}), "Em uso (\"/p/x.exe\").");
  EXPECT_EQ(GetErrorMessage(704, {{"game_name", "Corvale"}}), "Sem Corvale.");
  // The agent catalogue lacks 2501, so the text of setup code 1001 is used with the number as
  // error_code.
  EXPECT_EQ(GetErrorMessage(2501, {{"game_name", "Corvale"}}), "Código 2501");
  // A missing setup code gives an empty message, with no fallback of its own.
  EXPECT_EQ(GetWickstartErrorMessage(1000, {}), "");
  SetErrorCatalogueLocale("deDE");  // only WKS has it; AGT keeps ptBR
  EXPECT_EQ(GetWickstartErrorMessage(13, {{"filename", "f"}}), "Benutzt (\"f\").");
  EXPECT_EQ(GetErrorMessage(704, {}), "Sem {game_name}.");
  // The fallback text comes from the setup catalogue, so it is German here while the agent
  // catalogue still speaks Portuguese.
  EXPECT_EQ(GetErrorMessage(3, {}), "Kode 3");
  SetErrorCatalogueLocale("enUS");
  EXPECT_EQ(GetErrorMessage(2602, {{"filename", "g.exe"}}), "Patching \"g.exe\".");

  InitErrorCatalogues({{"WKS", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}}, "enUS");
  // Init replaces only the categories it is given, so the AGT table loaded earlier is still in the
  // map until this call. The check for a missing AGT catalogue below depends on it being gone.
  FreeErrorCatalogues();
  EXPECT_EQ(GetWickstartErrorMessage(13, {}), "");
  EXPECT_EQ(GetErrorMessage(2602, {}), "");
  InitErrorCatalogues({{"WKS", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()}}, "enUS");
  EXPECT_EQ(GetErrorMessage(2602, {}), "") << "no AGT catalogue: no fallback either";
  // The map's tables point into local strings, so it is emptied before they are destroyed.
  FreeErrorCatalogues();
}

TEST_F(CatalogueFixture, MalformedBytesGiveNoTexts) {
  WriteBlock("WKS", "enUS", {{1, "One"}, {2, "Two"}});
  ASSERT_EQ(Compile("WKS", "enUS").status, 0);
  const std::string bytes = Bytes("WKS");
  // Tries every truncated length from 0 up. A shortened catalogue may be rejected or merely lack
  // the text, but it must not deliver the complete "Two".
  for (size_t size = 0; size < bytes.size(); ++size) {
    LocalizedStringTable table(reinterpret_cast<const uint8_t*>(bytes.data()), size);
    std::string text;
    EXPECT_FALSE(table.valid() && table.Text(2, text) && text == "Two") << size;
  }
  std::string broken = bytes;
  // Byte 8 is the lowest byte of the little-endian code count, so 2 becomes 127. The codes alone
  // would then need 508 bytes, and the constructor's size check refuses the catalogue before
  // reading them.
  broken[8] = '\x7f';  // a code count far past the end
  LocalizedStringTable table(reinterpret_cast<const uint8_t*>(broken.data()), broken.size());
  EXPECT_FALSE(table.valid());
}

TEST_F(CatalogueFixture, CompilerRefusesIncompleteOrMismatchedSources) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::string>> de;  // empty: no deDE file
    const char* records;
    const char* message;
  };
  // Each row departs in one way from a valid pair of sources, where enUS has codes 1 and 2 and the
  // text of 2 holds "{file}". In the last row the enUS file exists, but the record list leaves it
  // out.
  const Case cases[] = {
      {"a missing block", {}, "deDE,enUS", "deDE.json: missing"},
      {"a missing code", {{1, "Eins"}}, "deDE,enUS", "missing keys: 2"},
      {"an unknown code", {{1, "Eins"}, {2, "Zwei {file}"}, {3, "Drei"}}, "deDE,enUS", "unknown keys: 3"},
      {"a lost placeholder", {{1, "Eins"}, {2, "Zwei"}}, "deDE,enUS", "2: placeholders"},
      {"a renamed placeholder", {{1, "Eins"}, {2, "Zwei {datei}"}}, "deDE,enUS", "placeholders"},
      {"an alias to nothing", {{1, "Eins"}, {2, "Zwei {file}"}}, "deDE,enGB=enXX,enUS", "has no record of its own"},
      {"no English block", {{1, "Eins"}, {2, "Zwei {file}"}}, "deDE", "needs a enUS block"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the files of the row before, so a row without a German source cannot pick up an old
    // deDE.json.
    std::filesystem::remove_all(dir_.path() / "WKS");
    WriteBlock("WKS", "enUS", {{1, "One"}, {2, "Two {file}"}});
    if (!c.de.empty()) WriteBlock("WKS", "deDE", c.de);
    const auto result = Compile("WKS", c.records);
    EXPECT_NE(result.status, 0);
    EXPECT_NE(result.errors.find(c.message), std::string::npos) << result.errors;
  }
  std::filesystem::remove_all(dir_.path() / "WKS");
  // Written by hand because WriteBlock can produce only decimal keys.
  WriteFile(dir_.path() / "WKS" / "enUS.json", "{\"x1\": \"One\"}");
  const auto result = Compile("WKS", "enUS");
  EXPECT_NE(result.errors.find("is not a decimal code"), std::string::npos) << result.errors;
}

// The program's own catalogues: every code, every record, every English text, and in every
// locale the placeholders of the English text.
std::multiset<std::string> Placeholders(const std::string& text) {
  // Matches the braces with everything between them, so "{size}" and "{size:bytes}" count as
  // different placeholders.
  static const std::regex pattern("\\{[^{}]*\\}");
  // A multiset ignores order but counts repeats: a translation may move placeholders around, but
  // not drop one of two equal ones.
  std::multiset<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator(); ++it) {
    out.insert(it->str());
  }
  return out;
}

// Checks one built-in catalogue against its English list, which must have the same codes in the
// same order. A failed ASSERT leaves only this function, so the caller still goes on to the next
// catalogue.
void CheckBuiltInCatalogue(const std::string& category, const testdata::CodeText* english, size_t count) {
  SCOPED_TRACE(category);
  const std::vector<CatalogueEntry> entries = BuiltInErrorCatalogues();
  const CatalogueEntry* entry = nullptr;
  for (const CatalogueEntry& e : entries) {
    // One side is a std::string, so this compares the characters and not the pointers.
    if (e.category == category) entry = &e;
  }
  ASSERT_NE(entry, nullptr);
  LocalizedStringTable table(entry->data, entry->size);
  ASSERT_TRUE(table.valid());
  EXPECT_EQ(table.category(), category);
  EXPECT_EQ(table.record_names(), std::vector<std::string>(std::begin(kRecords), std::end(kRecords)));
  ASSERT_EQ(table.codes().size(), count);
  for (size_t i = 0; i < count; ++i) {
    EXPECT_EQ(table.codes()[i], static_cast<uint32_t>(english[i].code));
    std::string text;
    ASSERT_TRUE(table.TextIn("enUS", english[i].code, text));
    // With the flag set the comparison is reversed: the catalogue must hold something other than
    // the text in the test data.
    if (english[i].placeholder) {
      EXPECT_NE(text, english[i].text) << english[i].code;
    } else {
      EXPECT_EQ(text, english[i].text) << english[i].code;
    }
    // TextIn reads a record directly and leaves the table's current block alone, so no locale has
    // to be set or restored.
    for (const char* locale : kRecords) {
      std::string localized;
      ASSERT_TRUE(table.TextIn(locale, english[i].code, localized)) << locale << " " << english[i].code;
      EXPECT_FALSE(localized.empty()) << locale << " " << english[i].code;
      EXPECT_EQ(Placeholders(localized), Placeholders(text)) << locale << " " << english[i].code;
    }
    // enGB has to repeat the enUS text and ptPT the ptBR text for every code.
    std::string a, b;
    ASSERT_TRUE(table.TextIn("enGB", english[i].code, a));
    EXPECT_EQ(a, text);
    ASSERT_TRUE(table.TextIn("ptPT", english[i].code, a));
    ASSERT_TRUE(table.TextIn("ptBR", english[i].code, b));
    EXPECT_EQ(a, b);
  }
}

TEST(BuiltInCataloguesTest, CompleteInEveryLocale) {
  CheckBuiltInCatalogue("WKS", testdata::kEnglishWks, std::size(testdata::kEnglishWks));
  CheckBuiltInCatalogue("AGT", testdata::kEnglishAgt, std::size(testdata::kEnglishAgt));
  // The counts above come from the test data itself, so an entry lost from both data and catalogue
  // would go unnoticed without these fixed numbers.
  EXPECT_EQ(std::size(testdata::kEnglishWks), 40u);
  EXPECT_EQ(std::size(testdata::kEnglishAgt), 97u);
}

TEST(BuiltInCataloguesTest, FileInUseMessageInEveryLocale) {
  InitErrorCatalogues(BuiltInErrorCatalogues(), "enUS");
  const ErrorDetails details{{"filename", "/games/Corvale/Corvale.exe"}};
  EXPECT_EQ(GetWickstartErrorMessage(WKS_ERROR_FILE_IN_USE, details),
            "We're trying to patch a file that is currently in use (\"/games/Corvale/Corvale.exe\"). "
            "Please try closing the program and try again. If you see this error again, you may "
            "need to reinstall Tessaline.");
  // The other languages are not compared word for word. It is enough that the path was inserted
  // and no raw placeholder is left.
  for (const char* locale : kRecords) {
    SetErrorCatalogueLocale(locale);
    const std::string message = GetWickstartErrorMessage(WKS_ERROR_FILE_IN_USE, details);
    EXPECT_NE(message.find("/games/Corvale/Corvale.exe"), std::string::npos) << locale;
    EXPECT_EQ(message.find("{filename}"), std::string::npos) << locale;
  }
  // The loop ends on zhTW, and the texts below are English.
  SetErrorCatalogueLocale("enUS");
  EXPECT_EQ(GetErrorMessage(2600, {}), "Whoops! Looks like something broke. Error Code: 2600");
  EXPECT_EQ(GetErrorMessage(AGT_ERROR_SECONDARY_LOGON, {}),
            "Tessaline requires the Windows Secondary Logon service to be enabled. Please click the "
            "error code below for instructions on enabling it.");
  FreeErrorCatalogues();
}

// One thread changes the locale 2000 times while this one reads messages. Any language may turn up
// in a message, so only the inserted file name can be checked.
TEST(BuiltInCataloguesTest, MessagesWhileTheLocaleChanges) {
  InitErrorCatalogues(BuiltInErrorCatalogues(), "enUS");
  std::thread switcher([] {
    for (int i = 0; i < 2000; ++i) SetErrorCatalogueLocale(kRecords[i % std::size(kRecords)]);
  });
  for (int i = 0; i < 2000; ++i) {
    const std::string message = GetErrorMessage(AGT_ERROR_FILE_IN_USE, {{"filename", "x.exe"}});
    // This must not become an ASSERT: returning early would destroy a thread that is still
    // joinable, which ends the process.
    EXPECT_NE(message.find("x.exe"), std::string::npos);
  }
  // The join comes first so that no locale change is still running when the map is emptied.
  switcher.join();
  FreeErrorCatalogues();
}

// The tool must print the code string, the message and a newline after each. Setup code 13 is 0xD,
// hence the final digit. The test needs the build directory in an environment variable.
TEST(PrintErrorToolTest, PrintsCodeStringAndLocalizedMessage) {
  const char* binary = std::getenv("CORVALE_BINARY_DIR");
  ASSERT_NE(binary, nullptr);
  TempDir dir;
  const auto out = dir.path() / "out.txt";
  for (const char* locale : {"deDE", "enGB", "ptPT", "zhTW"}) {
    SCOPED_TRACE(locale);
    // The single quotes keep paths with spaces together in the shell, and the redirection
    // overwrites the output of the previous locale.
    const std::string command = std::string("'") + binary + "/testing/print-error/print-error' --locale=" + locale +
                                " 13 'filename=/games/Corvale/Corvale.exe' >'" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    InitErrorCatalogues(BuiltInErrorCatalogues(), locale);
    const std::string expected = GetWickstartErrorMessage(13, {{"filename", "/games/Corvale/Corvale.exe"}});
    FreeErrorCatalogues();
    EXPECT_EQ(ReadFile(out), "HVZTSLWKS0000000D\n" + expected + "\n");
    // Without this, two empty messages would count as a match.
    EXPECT_NE(expected.find("/games/Corvale/Corvale.exe"), std::string::npos);
  }
}

}  // namespace
}  // namespace Wickstart
