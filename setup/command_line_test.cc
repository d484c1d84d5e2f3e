/*
 * Checks the path of an argument vector from splitting through parsing into an option set and back
 * to arguments. Splitting drops the program path and normalises blanks and quotes; parsing then
 * fills typed values, records which names were given and keeps what it does not recognise as extra
 * arguments. Serialising writes the given options in name order, followed by the extras. The later
 * tests chain these steps, as a relaunch does, and hand the extras of the installer set to the
 * application set.
 */
#include "setup/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/app_command_line.h"
#include "setup/installer_command_line.h"
#include "setup/log_capture_test_support.h"

namespace Wickstart {
namespace {

using Args = std::vector<std::string>;

Args Split(const Args& process_arguments) {
  Args out;
  SplitCommandLineArguments(process_arguments, out);
  return out;
}

Args Serialize(const CommandLine& options) {
  Args out;
  SerializeCommandLine(options, out);
  return out;
}

TEST(SplitCommandLineArgumentsTest, Table) {
  struct Case {
    const char* what;
    Args process;
    Args expected;
  };
  // Splitting has two modes. A single argument after the program path that begins with --elevated
  // is cut into pieces at each --; in other cases the arguments stay separate and are only
  // normalised, even when one of them becomes empty.
  const Case cases[] = {
      {"no arguments", {"/p/setup"}, {}},
      {"joined elevated argument split at every --",
       {"/p/setup", "--elevated --mode=setup --locale=deDE"},
       {"--elevated", "--mode=setup", "--locale=deDE"}},
      {"pieces trimmed, quotes and blanks removed around name and value",
       {"/p/setup", "--elevated --locale = \"frFR\"   --processpath=\"/a b/c\" "},
       {"--elevated", "--locale=frFR", "--processpath=/a b/c"}},
      {"pieces of two characters or fewer dropped", {"/p/setup", "--elevated -- --- --x"}, {"--elevated", "--x"}},
      {"a value holding -- is split too (the joined form cannot tell)",
       {"/p/setup", "--elevated --tslndir=/a--b"},
       {"--elevated", "--tslndir=/a", "--b"}},
      {"two arguments are never re-split",
       {"/p/setup", "--elevated --mode=setup", "--x"},
       {"--elevated --mode=setup", "--x"}},
      {"the joined form must begin the argument",
       {"/p/setup", " --elevated --mode=setup"},
       {"--elevated --mode=setup"}},
      {"each argument normalised, empty results kept",
       {"/p/setup", "  \"--mode\"=\" launcher \"", "\"\"", "--lang=\"deDE\"", "a=b=c "},
       {"--mode=launcher", "", "--lang=deDE", "a=b=c"}},
      {"only the first = separates", {"/p/setup", "--metadata= x = y "}, {"--metadata=x = y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.process), c.expected) << c.what;
  }
}

TEST(TrimArgumentTest, RemovesWholeSetFromBothEnds) {
  // Trimming stops at the first character outside the set, so the quote before b survives while
  // the one after it goes. The second text consists of trimmed characters alone and must end up
  // empty rather than run past its own end.
  std::string text = " \f\n\r\t\v\"a \"b\"\t\v\r\n\f ";
  TrimArgument(text);
  EXPECT_EQ(text, "a \"b");
  text = " \"\" ";
  TrimArgument(text);
  EXPECT_EQ(text, "");
}

TEST(InstallerCommandLineTest, DefaultsWithoutArguments) {
  InstallerCommandLine options;
  ParseCommandLine(options, {});
  const auto& v = options.values();
  // This counts registered names, not values: lang and locale are two names for one value.
  // Registering another option changes the number.
  EXPECT_EQ(options.registered().size(), 25u);
  EXPECT_TRUE(options.given().empty());
  EXPECT_TRUE(options.extra_arguments().empty());
  // Transport starts at 2 while the other numbers checked here start at 0, which lets later cases
  // tell a kept default from a value reset to zero.
  EXPECT_EQ(v.transport, 2);
  EXPECT_EQ(v.cmdver, 0);
  EXPECT_EQ(v.agenterror, 0);
  EXPECT_FALSE(v.elevated);
  EXPECT_FALSE(v.selectlang);
  EXPECT_EQ(v.locale, "");
  EXPECT_TRUE(Serialize(options).empty());
}

TEST(InstallerCommandLineTest, ParseTable) {
  struct Case {
    const char* what;
    Args arguments;
    // Checks on the resulting option set.
    void (*check)(const InstallerCommandLine&);
  };
  // The lambdas capture nothing, which is what lets them convert to the plain function pointer in
  // Case.
  const Case cases[] = {
      {"each kind parses",
       {"--agentdir=/x/Agent", "--agenterror=-7", "--forceupdate", "--transport=+1"},
       [](const InstallerCommandLine& o) {
         EXPECT_EQ(o.values().agentdir, "/x/Agent");
         EXPECT_EQ(o.values().agenterror, -7);
         EXPECT_TRUE(o.values().forceupdate);
         EXPECT_EQ(o.values().transport, 1);
         EXPECT_EQ(o.given().size(), 4u);
       }},
      {"a flag given a value fails and stays false",
       {"--elevated=1"},
       [](const InstallerCommandLine& o) {
         // A known name whose value fails is dropped altogether: it is neither given nor passed on
         // as an extra, so serialising will not bring it back.
         EXPECT_FALSE(o.values().elevated);
         EXPECT_FALSE(o.IsGiven("elevated"));
         EXPECT_TRUE(o.extra_arguments().empty());
       }},
      {"a flag with a quoted empty value is set",
       {"--selectlang=\"\""},
       [](const InstallerCommandLine& o) { EXPECT_TRUE(o.values().selectlang); }},
      {"an empty text fails",
       {"--mode=", "--region=\"\""},
       [](const InstallerCommandLine& o) {
         EXPECT_EQ(o.values().mode, "");
         EXPECT_EQ(o.values().region, "");
         EXPECT_TRUE(o.given().empty());
       }},
      {"a non-numeric, partly numeric, blank or overflowing number keeps the default",
       {"--transport=pipe", "--transport=1x", "--transport= 1", "--transport=-", "--cmdver=2147483648",
        "--error=99999999999999999999"},
       [](const InstallerCommandLine& o) {
         // These arguments skip the splitter, so the blank in "= 1" is still there and makes the
         // number fail. 2147483648 is one more than a signed 32-bit number holds, and a lone minus
         // has no digits.
         EXPECT_EQ(o.values().transport, 2);
         EXPECT_EQ(o.values().cmdver, 0);
         EXPECT_EQ(o.values().error, 0);
         EXPECT_TRUE(o.given().empty());
       }},
      {"the limits of a 32-bit number parse",
       {"--cmdver=2147483647", "--error=-2147483648", "--crashdelay=\"12\""},
       [](const InstallerCommandLine& o) {
         EXPECT_EQ(o.values().cmdver, 2147483647);
         // The lowest value is written as a subtraction because the literal 2147483648 does not
         // fit an int, so negating it would give a wider type.
         EXPECT_EQ(o.values().error, -2147483647 - 1);
         EXPECT_EQ(o.values().crashdelay, 12);
       }},
      {"upper case, unknown names and other syntax become extra arguments in order",
       {"--Mode=setup", "--unknown=1", "plain", "-x", "--", "--mode=setup", "--a b"},
       [](const InstallerCommandLine& o) {
         // The recognised --mode=setup is taken out from between the others, and the extras keep
         // their relative order around the gap.
         EXPECT_EQ(o.extra_arguments(), (Args{"--Mode=setup", "--unknown=1", "plain", "-x", "--", "--a b"}));
         EXPECT_EQ(o.values().mode, "setup");
       }},
      {"a value with a line break does not match the syntax",
       {"--session=a\nb", "--session=ok\n"},
       [](const InstallerCommandLine& o) {
         // The name session is known, but an argument that fails the syntax never gets as far as
         // the lookup, so it is kept whole as an extra, line break included.
         EXPECT_EQ(o.extra_arguments(), (Args{"--session=a\nb", "--session=ok\n"}));
         EXPECT_EQ(o.values().session, "");
       }},
      {"lang and locale share the value; the later one wins",
       {"--lang=deDE", "--locale=frFR"},
       [](const InstallerCommandLine& o) {
         // Both names write to the same value but are recorded separately as given.
         EXPECT_EQ(o.values().locale, "frFR");
         EXPECT_TRUE(o.IsGiven("lang"));
         EXPECT_TRUE(o.IsGiven("locale"));
       }},
      {"locale then lang",
       {"--locale=frFR", "--lang=deDE"},
       [](const InstallerCommandLine& o) { EXPECT_EQ(o.values().locale, "deDE"); }},
      {"a later occurrence overwrites, a failed one keeps the earlier value",
       {"--region=EU", "--region=US", "--region="},
       [](const InstallerCommandLine& o) { EXPECT_EQ(o.values().region, "US"); }},
      {"underscores and dashes belong to names",
       {"--game_x=1", "--game-y"},
       [](const InstallerCommandLine& o) {
         EXPECT_EQ(o.extra_arguments(), (Args{"--game_x=1", "--game-y"}));
       }},
      {"values may hold = and blanks",
       {"--metadata=a=b c"},
       [](const InstallerCommandLine& o) { EXPECT_EQ(o.values().metadata, "a=b c"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    InstallerCommandLine options;
    ParseCommandLine(options, c.arguments);
    c.check(options);
  }
}

TEST(InstallerCommandLineTest, LogsKnownAndFailedOptions) {
  testing_support::LogCapture log;
  InstallerCommandLine options;
  ParseCommandLine(options, {"--mode=setup", "--elevated=1", "--transport=pipe", "--Mode=x", "--unknown"});
  // The found line is written before the value is parsed, so a failing option leaves two lines.
  // The unknown --Mode and --unknown leave none.
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "D [Main] Found known command line argument: mode",
                             "D [Main] Found known command line argument: elevated",
                             "W [Main] Failed to parse command line argument \"elevated\" with value \"1\"",
                             "D [Main] Found known command line argument: transport",
                             "W [Main] Failed to parse command line argument \"transport\" with value \"pipe\"",
                         }));
}

TEST(InstallerCommandLineTest, QuotedLocaleThroughSplitAndParse) {
  InstallerCommandLine options;
  // This single argument does not begin with --elevated, so it is not cut up; normalising turns it
  // into --locale=deDE, which then matches the option syntax.
  ParseCommandLine(options, Split({"/p/setup", " \"--locale\" = \"deDE\" "}));
  EXPECT_EQ(options.values().locale, "deDE");
}

TEST(InstallerCommandLineTest, ElevatedJoinedArgumentParses) {
  InstallerCommandLine options;
  ParseCommandLine(options, Split({"/p/setup", "--elevated --mode=setup --cmdver=2"}));
  EXPECT_TRUE(options.values().elevated);
  EXPECT_EQ(options.values().mode, "setup");
  EXPECT_EQ(options.values().cmdver, 2);
  EXPECT_TRUE(options.extra_arguments().empty());
}

TEST(InstallerCommandLineTest, SerializeInNameOrderThenExtras) {
  InstallerCommandLine options;
  ParseCommandLine(options, {"--mode=setup", "--Upper", "--elevated", "x"});
  // Elevated comes before mode by name although it was given later, while the extras keep the
  // order in which they came.
  EXPECT_EQ(Serialize(options), (Args{"--elevated", "--mode=setup", "--Upper", "x"}));
}

// Options write into the values of the set that owns them. If a copy still wrote into the source's
// values, the changes below would show up in the original.
TEST(InstallerCommandLineTest, CopyRebindsToItsOwnValues) {
  InstallerCommandLine original;
  ParseCommandLine(original, {"--locale=deDE", "--extra"});
  InstallerCommandLine copy(original);
  // SetOption follows the same rules as parsing: a flag takes an empty value, while an unknown
  // name or an empty text is refused with false.
  ASSERT_TRUE(copy.SetOption("cmdver", "2"));
  ASSERT_TRUE(copy.SetOption("elevated", ""));
  ASSERT_TRUE(copy.SetOption("locale", "frFR"));
  EXPECT_FALSE(copy.SetOption("nothing", "1"));
  EXPECT_FALSE(copy.SetOption("mode", ""));

  EXPECT_EQ(original.values().locale, "deDE");
  EXPECT_EQ(original.values().cmdver, 0);
  EXPECT_EQ(Serialize(original), (Args{"--locale=deDE", "--extra"}));
  EXPECT_EQ(copy.values().locale, "frFR");
  // Setting locale again replaces its value instead of adding a second entry, and the extras came
  // along with the copy.
  EXPECT_EQ(Serialize(copy), (Args{"--cmdver=2", "--elevated", "--locale=frFR", "--extra"}));

  InstallerCommandLine assigned;
  // Assignment is tried on a set that already exists, since it has to keep the target writing to
  // its own values just as copy construction does.
  assigned = copy;
  ASSERT_TRUE(assigned.SetOption("region", "EU"));
  EXPECT_EQ(copy.values().region, "");
  EXPECT_EQ(Serialize(assigned), (Args{"--cmdver=2", "--elevated", "--locale=frFR", "--region=EU", "--extra"}));
}

TEST(InstallerCommandLineTest, RelaunchRoundTrip) {
  InstallerCommandLine first;
  ParseCommandLine(first,
                   Split({"/p/setup", "--lang=koKR", "--transport=3", "--selectlang", "--tslndir=/data/T", "oddball"}));
  Args relaunch = Serialize(first);
  // Serialising yields no program path, but splitting skips the first element; without this
  // insertion the first option would be lost.
  relaunch.insert(relaunch.begin(), "/p/setup");
  InstallerCommandLine second;
  ParseCommandLine(second, Split(relaunch));
  // The serialised forms are compared because they cover both the given options and the extras.
  EXPECT_EQ(Serialize(second), Serialize(first));
  EXPECT_EQ(second.values().transport, 3);
  EXPECT_EQ(second.extra_arguments(), (Args{"oddball"}));
}

TEST(AppCommandLineTest, SetupExtrasParsedIntoApplicationSet) {
  InstallerCommandLine setup;
  // The installer set takes --mode=setup for itself, so just the other three arguments reach the
  // application set.
  ParseCommandLine(setup, {"--mode=setup", "--majorinstallver=3", "--encrypted", "--foo=bar"});
  AppCommandLine app;
  ASSERT_TRUE(app.SetOption("install", ""));
  ASSERT_TRUE(app.SetOption("game", "mesk"));
  ASSERT_TRUE(app.SetOption("detected-region", "EU"));
  // Parsing adds to what SetOption stored before and clears nothing, so the result below holds
  // options from both sources.
  ParseCommandLine(app, setup.extra_arguments());
  EXPECT_EQ(app.registered().size(), 15u);
  // This option is text in the application set, hence "3" and not a number.
  EXPECT_EQ(app.values().majorinstallver, "3");
  EXPECT_TRUE(app.values().encrypted);
  EXPECT_EQ(Serialize(app), (Args{"--detected-region=EU", "--encrypted", "--game=mesk", "--install",
                                  "--majorinstallver=3", "--foo=bar"}));
  AppCommandLine copy(app);
  EXPECT_EQ(Serialize(copy), Serialize(app));
}

}  // namespace
}  // namespace Wickstart
