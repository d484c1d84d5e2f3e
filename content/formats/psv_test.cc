/*
 * Checks the PSV reader and writer, mostly through a small table whose row has one member for each
 * member binding kind. Texts go through ReadAll, and the tests look at the verdict, the rows left
 * behind and, through a log capture, the message a refusal reports. The bool words go straight to
 * the parsing helper instead. The last test closes the loop: it renders a row with WriteEntry,
 * reads that line back under the same header and compares the members.
 */
#include "content/formats/psv.h"

#include <gtest/gtest.h>

#include "content/core/test_log_capture.h"
#include "testing/content-fixtures/fixtures.h"

namespace quarn {
namespace {

// The initial values equal the defaults of the bindings in Table. The writer test depends on this
// when it expects a fresh Row to render as nothing.
struct Row {
  std::string name;
  std::string path;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  Key key;
  bool flag = false;
  std::vector<std::string> list;
};

class Table : public SimpleManifest<Row> {
 public:
  // With the default flag, a header without Name or a row with an empty Name is refused. The other
  // bindings carry no flags, so a test text needs to list only the columns it is about.
  explicit Table(uint32_t nameFlags = PSV_FIELD_REQUIRED) {
    AddField("Name", &Row::name, nameFlags);
    AddField("Path", &Row::path, 0);
    AddField("U32", &Row::u32, 0);
    AddField("U64", &Row::u64, 0);
    AddField("Key", &Row::key, 0);
    AddField("Flag", &Row::flag, 0);
    AddField("List", &Row::list, 0);
  }
};

// One text, its verdict, the rows read and the exact message.
struct Case {
  const char* label;
  std::string text;
  bool ok;
  size_t rows;
  const char* message;  // empty: none expected
};

TEST(PsvReader, EdgeCases) {
  const std::string h = "Name!STRING:0|Path!STRING:0\n";
  const Case cases[] = {
      {"one row", h + "us|tpr/x\n", true, 1, ""},
      {"missing columns", h + "us\n", false, 0,
       "missing columns in PSV file '(unknown)', line 2: columns 1: must be the header's 2"},
      {"too many columns", h + "us|a|b\n", false, 0,
       "too many columns in PSV file '(unknown)', line 2: columns 3: must be the header's 2"},
      {"trailing bar", h + "us|a|\n", false, 0, "too many columns in PSV file '(unknown)', line 2"},
      {"blank lines do not count", h + "\n   \n\nus\n", false, 0, "missing columns in PSV file '(unknown)', line 2"},
      {"comment before header", "# note\n" + h + "us|a\n", false, 0,
       "in PSV file '(unknown)': missing required column 'Name'"},
      {"comment after header", h + "# note\nus|a\n", true, 1, ""},
      {"attribute", h + "## seqn = 12345\nus|a\n", true, 1, ""},
      {"attribute without =", h + "## seqn\nus|a\n", false, 0,
       "in PSV file '(unknown)', line 2: invalid header line: attribute 'seqn': must be '## name = values'"},
      {"empty attribute", h + "##\nus|a\n", true, 1, ""},
      {"encoding case ignored", "Name!string:0\nus\n", true, 1, ""},
      {"unknown encoding", "Name!STR:0\nus\n", false, 0,
       "in PSV file '(unknown)', line 1: invalid header line: column 0 type 'STR' at offset 5: must be STRING, DEC or "
       "HEX"},
      {"width missing", "Name!STRING:\nus\n", false, 0,
       "invalid header line: column 0 width '' at offset 12: must be a decimal number"},
      {"width not a number", "Name!STRING:0|Path!STRING:x|More!DEC:4\nus\n", false, 0,
       "invalid header line: column 1 width 'x' at offset 26: must be a decimal number"},
      {"name missing", "!STRING:0\nus\n", false, 0,
       "invalid header line: column 0 name '' at offset 0: must be a name without ':' or '|'"},
      {"width too large", "Name!STRING:4294967296\nus\n", false, 0,
       "invalid header line: column 0 width '4294967296' at offset 12: must be at most 4294967295"},
      {"largest width", "Name!STRING:4294967295\nus\n", true, 1, ""},
      {"blank before bang", "Name !STRING:0\nus\n", true, 1, ""},
      {"missing required column", "Path!STRING:0\nx\n", false, 0,
       "in PSV file '(unknown)': missing required column 'Name'"},
      {"incorrect type", "Name!DEC:4\n1\n", false, 0, "in PSV file '(unknown)': incorrect type for column 'Name'"},
      {"missing data", "Name!STRING:0|Path!STRING:0\n|x\n", false, 0,
       "in PSV file '(unknown)', line 2: missing data for column 'Name' (index 0)"},
      {"u32 over range", "Name!STRING:0|U32!DEC:4\na|4294967296\n", false, 0,
       "in PSV file '(unknown)', line 2: bad data for column 'U32' (index 1): value '4294967296': must fit the "
       "column's type DEC:4"},
      {"u32 hex too wide", "Name!STRING:0|U32!HEX:2\na|000102\n", false, 0,
       "in PSV file '(unknown)', line 2: bad data for column 'U32' (index 1)"},
      {"u64 over range", "Name!STRING:0|U64!DEC:8\na|18446744073709551616\n", false, 0,
       "in PSV file '(unknown)', line 2: bad data for column 'U64' (index 1)"},
      {"key too long", "Name!STRING:0|Key!HEX:16\na|" + std::string(34, 'a') + "\n", false, 0,
       "in PSV file '(unknown)', line 2: bad data for column 'Key' (index 1)"},
      {"key odd", "Name!STRING:0|Key!HEX:16\na|abc\n", false, 0,
       "in PSV file '(unknown)', line 2: bad data for column 'Key' (index 1): value 'abc': must fit the column's type "
       "HEX:16"},
      {"raw bytes shown as hex",
       "Name!STRING:0|Key!HEX:16\na|\xEF\xBB\xBF"
       "ab\n",
       false, 0, "bad data for column 'Key' (index 1): value '\\xEF\\xBB\\xBFab'"},
      {"bool dec only 0 and 1", "Name!STRING:0|Flag!DEC:1\na|2\n", false, 0,
       "in PSV file '(unknown)', line 2: bad data for column 'Flag' (index 1)"},
      {"bool word", "Name!STRING:0|Flag!STRING:0\na|maybe\n", false, 0,
       "in PSV file '(unknown)', line 2: bad data for column 'Flag' (index 1)"},
      {"header without columns", "Name!STRING:0\n", true, 0, ""},
      {"unwanted column ignored", "Other!DEC:4|Name!STRING:0\n7|us\n", true, 1, ""},
      {"good rows before a bad one are dropped", h + "us|a\neu|b\nkr\n", false, 0,
       "missing columns in PSV file '(unknown)', line 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    testing::LogCapture log("PSVReaderWriter");
    // A binding takes a column only while its index is still -1, so each case starts with a table
    // that has not met a header yet.
    Table t;
    EXPECT_EQ(t.ReadAll(std::string_view(c.text)), c.ok);
    // A failed read expects 0 here even when good rows came first, because ReadAll clears the list
    // on error.
    EXPECT_EQ(t.entries().size(), c.rows);
    // An empty message only skips this check; nothing here asserts that the log stayed silent.
    if (*c.message) {
      EXPECT_TRUE(log.Contains(c.message)) << (log.Lines().empty() ? "(no line)" : log.Lines()[0]);
    }
  }
}

TEST(PsvReader, ValuesOfEachKind) {
  Table t;
  // The first row mixes in blanks, a tab and CRs to exercise trimming and word splitting. The
  // second has six bars, hence seven values, and all but Name and U32 are empty and fall back to
  // defaults.
  const std::string text =
      "Name!STRING:0|Path!STRING:0|U32!HEX:4|U64!DEC:8|Key!HEX:16|Flag!STRING:0|List!STRING:0\r\n"
      " us | path |0000ffff|18446744073709551615|" +
      std::string(30, 'b') +
      "|Yes| a  b\tc \r\n"
      "eu||0102||||\n";
  ASSERT_TRUE(t.ReadAll(std::string_view(text)));
  ASSERT_EQ(t.entries().size(), 2u);
  const Row& a = t.entries().front();
  EXPECT_EQ(a.name, "us");
  EXPECT_EQ(a.path, "path");
  EXPECT_EQ(a.u32, 65535u);
  EXPECT_EQ(a.u64, ~uint64_t{0});
  // 30 hex digits give 15 bytes: a key may be shorter than the column's width of 16.
  EXPECT_EQ(a.key.size(), 15u);
  EXPECT_TRUE(a.flag);
  EXPECT_EQ(a.list, (std::vector<std::string>{"a", "b", "c"}));
  const Row& b = t.entries().back();
  // Hex digits are read high byte first and may be fewer than the width allows: 0102 is 1 * 256 +
  // 2.
  EXPECT_EQ(b.u32, 258u);
  EXPECT_TRUE(b.path.empty());
  EXPECT_FALSE(b.flag);
  EXPECT_TRUE(b.key.empty());
}

TEST(PsvReader, BoolWords) {
  struct B {
    const char* text;
    int expect;  // 1 true, 0 false, -1 refused
  };
  // Case is ignored and single letters are accepted. A lone "o" counts as true although "Off"
  // begins with it too, and "truee" shows that extra letters after a known word are refused.
  const B cases[] = {{"Yes", 1}, {"t", 1}, {"E", 1},      {"o", 1},     {"Off", 0},
                     {"D", 0},   {"n", 0}, {"maybe", -1}, {"truee", -1}};
  for (const B& c : cases) {
    SCOPED_TRACE(c.text);
    bool v = false;
    // The STRING encoding selects the word rules; a DEC column takes only 0 and 1.
    PSVColumn col{"Flag", PSV_COLUMN_STRING, 0, 0};
    bool ok = internal::ReadPSVBool(c.text, col, &v);
    EXPECT_EQ(ok, c.expect != -1);
    if (ok) {
      EXPECT_EQ(v, c.expect == 1);
    }
  }
}

TEST(PsvReader, DuplicateColumnsAndBindings) {
  // Two columns of one name: the first binds, the second finds no binding left.
  Table t;
  ASSERT_TRUE(t.ReadAll(std::string_view("Name!STRING:0|Name!STRING:0\nfirst|second\n")));
  EXPECT_EQ(t.entries().front().name, "first");

  // Two bindings of one name: each takes one column, in column order.
  struct Two {
    std::string a, b;
  };
  // Registration order decides who gets which column. The first X column goes to Two::a and ends
  // the search; for the second, Two::a already has an index, so Two::b takes it.
  SimpleManifest<Two> two;
  two.AddField("X", &Two::a, 0);
  two.AddField("X", &Two::b, 0);
  ASSERT_TRUE(two.ReadAll(std::string_view("X!STRING:0|X!STRING:0\n1|2\n")));
  EXPECT_EQ(two.entries().front().a, "1");
  EXPECT_EQ(two.entries().front().b, "2");
}

TEST(PsvReader, HeaderAttributesAndTagAttributes) {
  Table t;
  ASSERT_TRUE(
      t.ReadAll(std::string_view("Name!STRING:0\n## seqn=12345\n## tag-group-Platform = Windows OSX\n"
                                 "## tag-x = y\n## tag = z\nus\n")));
  const PSVHeader::Attribute* a = t.header().FindAttribute("seqn");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->values, (std::vector<std::string>{"12345"}));
  const PSVHeader::Attribute* tags[4];
  // Two names start with "tag-", while plain "tag" does not match. The return value is the full
  // count, but with capacity 1 only tags[0] is filled, so the other slots must not be read.
  EXPECT_EQ(t.header().GetTagAttributes(tags, 1), 2u);
  EXPECT_EQ(tags[0]->name, "tag-group-Platform");
  EXPECT_EQ(t.header().columns()[0].name, "Name");
}

TEST(PsvReader, HooksRunOnceEvenWithoutRows) {
  Table t;
  int runs = 0;
  // The hook counts its calls and always succeeds. With no data line ReadEntry never reaches the
  // hooks, so the call at the end of ReadAll has to run them.
  t.AddPostHeaderHook([&](const PSVHeader&) { return ++runs > 0; });
  ASSERT_TRUE(t.ReadAll(std::string_view("Name!STRING:0\n")));
  EXPECT_EQ(runs, 1);

  Table failing;
  failing.AddPostHeaderHook([](const PSVHeader&) { return false; });
  testing::LogCapture log("PSVReaderWriter");
  // Here there is a data line, so the hook fails inside ReadEntry before any value of that row is
  // read.
  EXPECT_FALSE(failing.ReadAll(std::string_view("Name!STRING:0\nus\n")));
  EXPECT_TRUE(log.Contains("post header hook failed"));
}

TEST(PsvReader, GetSetSetterFailureIsBadData) {
  struct E {
    std::string v;
  };
  SimpleManifest<E> t;
  t.AddGetSetField(
      "V", [](const E& e) { return e.v; },
      [](E& e, std::string_view s) {
        // The member is already changed when the setter refuses. That does no harm to the table,
        // since the entry joins the list only after the whole row has been read.
        e.v = std::string(s);
        return s != "bad";
      },
      0);
  testing::LogCapture log("PSVReaderWriter");
  EXPECT_TRUE(t.ReadAll(std::string_view("V!STRING:0\ngood\n")));
  EXPECT_FALSE(t.ReadAll(std::string_view("V!STRING:0\nbad\n")));
  EXPECT_TRUE(log.Contains("bad data for column 'V' (index 0)"));
}

TEST(PsvWriter, EachKindReadsBackWhatItWrites) {
  fixtures::PsvTable ft;
  ft.columns = {{"Name", "STRING", 0}, {"U32", "HEX", 4},     {"U64", "DEC", 8},
                {"Key", "HEX", 16},    {"Flag", "STRING", 0}, {"List", "STRING", 0}};
  // 5000000000 does not fit in 32 bits, so a truncated U64 would show. "off" is the default for
  // Flag, so it is written as an empty value and reads back as false, which is why members are
  // compared and not the text.
  ft.rows = {{"us", "00abcdef", "5000000000", "00112233445566778899aabbccddeeff", "off", "x y"}};
  Table t;
  ASSERT_TRUE(t.ReadAll(std::string_view(ft.Text())));
  std::string line = t.WriteEntry(t.entries().front());
  Table again;
  // Keeps the header line with its LF and puts the written row in place of the original one.
  ASSERT_TRUE(again.ReadAll(std::string_view(ft.Text().substr(0, ft.Text().find('\n') + 1) + line + "\n")));
  const Row& a = t.entries().front();
  const Row& b = again.entries().front();
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.u32, b.u32);
  // Pins the actual number, since comparing the two rows alone would pass if both reads went wrong
  // the same way.
  EXPECT_EQ(b.u32, 0xabcdefu);
  EXPECT_EQ(a.u64, b.u64);
  EXPECT_EQ(a.key, b.key);
  EXPECT_EQ(a.flag, b.flag);
  EXPECT_EQ(a.list, b.list);

  // A value equal to the default writes nothing; capacity below the length writes nothing.
  const auto& fields = t.fields();
  Row empty;
  for (const auto& f : fields) {
    // Path has no column in this header, so its index stays -1 and cannot be used to look one up.
    if (f->index < 0) continue;
    EXPECT_EQ(f->Write(nullptr, 0, t.header().columns()[f->index], empty), 0u) << f->name();
  }
  char small[2] = {'?', '?'};
  for (const auto& f : fields) {
    // The search goes by name because binding sorts the fields by column index, which puts the
    // unbound Path ahead of Name.
    if (f->name() == "Name") {
      // "us" needs 2 characters and only 1 is offered: the needed length comes back and the buffer
      // keeps its '?'.
      EXPECT_EQ(f->Write(small, 1, t.header().columns()[0], a), 2u);
    }
  }
  EXPECT_EQ(small[0], '?');
}

}  // namespace
}  // namespace quarn
