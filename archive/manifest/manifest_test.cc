// The manifest: server items' text form and keys, time-of-day weights, weighted server
// selection, the path registry, urls, retries and switching servers off, directory listings,
// and the loader with the manifests it refuses.
#include <gtest/gtest.h>

#include <map>

#include "archive/manifest/manifest_info.h"
#include "archive/manifest/manifest_loader.h"
#include "archive/partial/storage_test_util.h"

namespace Halvorn::Streaming {
namespace {

using Manifests::ServerItem;

// A wall clock at the given UTC time of day (the date does not matter).
class TimeOfDayClock {
 public:
  // The date differs on purpose from the 2000-01-01 of the slots. If CurrentTimeOfDay kept it,
  // every slot would seem to have started and 9:00 would get the 12:00 weight. Now() is static so
  // that the lambda needs no capture.
  explicit TimeOfDayClock(int hour, int minute) {
    Halvorn::Time::Calendar c;
    c.year = 2024;
    c.month = 5;
    c.day = 17;
    c.hour = hour;
    c.minute = minute;
    c.second = 30;
    Now() = Halvorn::Time::FromCalendar(c);
    Halvorn::Storage::StorageClock clock;
    clock.now = [] { return Now(); };
    Halvorn::Storage::SetStorageClockForTesting(&clock);
  }
  ~TimeOfDayClock() { Halvorn::Storage::SetStorageClockForTesting(nullptr); }

 private:
  static Halvorn::Time::Timestamp& Now() {
    static Halvorn::Time::Timestamp now = 0;
    return now;
  }
};

TEST(ServerItem, TextFormAndKeys) {
  ServerItem s("cdn1");
  EXPECT_TRUE(s.SetValue("Location", "file:///srv/"));
  EXPECT_TRUE(s.SetValue("TIMESLOTID", "day"));
  EXPECT_TRUE(s.SetValue("maxretry", "3x"));  // read as atoi reads it
  EXPECT_TRUE(s.SetValue("candeactivate", "1"));
  // "weight" belongs to time slots, so a server refuses it.
  EXPECT_FALSE(s.SetValue("weight", "5"));
  EXPECT_EQ(s.maxRetry, 3);
  EXPECT_EQ(s.canDeactivate, 1);
  EXPECT_EQ(s.timeSlotIds, std::vector<std::string>{"day"});
  std::string text;
  s.Write(&text);
  // Only the name and location are written; the slot, retry and switch-off values set above do not
  // appear.
  EXPECT_EQ(text, "server=cdn1\r\n\tlocation=file:///srv/\r\n");
  EXPECT_FALSE(Manifests::ManifestItem("x").SetValue("location", "y"));
}

TEST(ServerItem, WeightsFollowTheTimeOfDay) {
  ServerItem s("a");
  s.timeSlots = {{TimeOfDay("0:00"), 100}, {TimeOfDay("12:00"), 0}};
  EXPECT_EQ(s.WeightAt(TimeOfDay("9:00")), 100);
  EXPECT_EQ(s.WeightAt(TimeOfDay("13:00")), 0);
  // A slot already counts at its own start minute.
  EXPECT_EQ(s.WeightAt(TimeOfDay("12:00")), 0);
  {
    TimeOfDayClock morning(9, 0);
    EXPECT_EQ(s.WeightAt(CurrentTimeOfDay()), 100);
  }
  {
    TimeOfDayClock afternoon(13, 0);
    EXPECT_EQ(s.WeightAt(CurrentTimeOfDay()), 0);
  }
  // Switching off overrides the slot: the same 9:00 gave 100 above.
  s.enabled = 0;
  EXPECT_EQ(s.WeightAt(TimeOfDay("9:00")), 0);
}

// Each test gets its own manifest instead of the process-wide one, so nothing loaded here reaches
// another test.
class ManifestTest : public storagetest::StorageTest {
 protected:
  // The ASSERT only leaves this helper, not the calling test, which goes on after a failed load.
  void Load(const std::string& text) {
    ManifestLoadOptions options;
    options.localRoot = P("root");
    std::string error;
    ASSERT_TRUE(LoadManifestText(*manifest_, text, options, &error)) << error;
  }
  // For texts that must be refused; hands back the message for the caller to compare.
  std::string LoadError(const std::string& text) {
    ManifestLoadOptions options;
    options.localRoot = P("root");
    std::string error;
    EXPECT_FALSE(LoadManifestText(*manifest_, text, options, &error));
    return error;
  }
  Halvorn::Lock::RefCountedPtr<ManifestInfo> manifest_{new ManifestInfo};
};

TEST_F(ManifestTest, LoaderBuildsServersFilesAndLayouts) {
  // The text mixes accepted forms: "one" names its slots in reverse order of start, an empty line
  // separates two files, b.bin uses bare LF endings, and "data/empty" has size 0.
  Load(
      "timeslot=night\r\n\tstart=0:00\r\n\tweight=10\r\n"
      "timeslot=day\r\n\tstart=8:30\r\n\tweight=90\r\n"
      "server=one\r\n\tlocation=file:///srv/one/\r\n\ttimeslotid=day\r\n\ttimeslotid=night\r\n\tmaxretry=3\r\n"
      "server=two\r\n\tlocation=http://two.invalid/\r\n\tcandeactivate=1\r\n"
      "layout=big\r\n\tblocksize=1000\r\n\tpartsize=4000\r\n"
      "file=data/a.bin\r\n\tremotepath=content/a.bin\r\n\tsize=1234\r\n\ttag=7\r\n\tlayout=big\r\n\tserver=one\r\n"
      "\r\n"
      "file=data/sub/b.bin\n\tremotepath=b.bin\n\tsize=5\n"
      "file=data/empty\r\n\tremotepath=empty\r\n\tsize=0\r\n");
  const auto* a = manifest_->FindFile(P("root/data/a.bin").c_str());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 1234u);
  EXPECT_EQ(a->tag, 7);
  EXPECT_EQ(a->remoteDirectory, "content/");
  EXPECT_EQ(a->remoteName, "a.bin");
  ASSERT_NE(a->layout, nullptr);
  EXPECT_EQ(a->layout->blockSize, 1000);
  EXPECT_EQ(a->layout->partSize, 4000);
  EXPECT_EQ(a->localPath, P("root/data/a.bin"));
  const ServerItem* one = manifest_->FindServer("one");
  ASSERT_NE(one, nullptr);
  ASSERT_EQ(one->timeSlots.size(), 2u);
  EXPECT_EQ(one->timeSlots[0].weight, 10);  // sorted by start
  EXPECT_EQ(one->timeSlots[1].start, TimeOfDay("8:30"));
  EXPECT_EQ(manifest_->FindServer("two")->timeSlots.size(), 1u);  // the default: 100 all day
  // Every server's location joins the URL client's list.
  EXPECT_EQ(manifest_->serverList()->ServerCount(), 2u);
  EXPECT_TRUE(manifest_->serverList()->FindServer("http://two.invalid/", nullptr));

  const int32_t id = manifest_->registry().Lookup(P("root/data/a.bin").c_str());
  EXPECT_EQ(manifest_->GetUrl(id), "file:///srv/one/content/a.bin");  // only "one" carries it
  // The location is found at the start of the url although the scheme is in upper case, so the
  // server's own limit of 3 applies. The next url begins with no server's location and gets the
  // default.
  EXPECT_EQ(manifest_->GetMaxRetry("FILE:///srv/one/content/a.bin", id), 3);
  EXPECT_EQ(manifest_->GetMaxRetry("file:///elsewhere/a.bin", id), 10);
  EXPECT_EQ(manifest_->GetUrl(12345), "");
  // The registry is frozen: a path no manifest names gets no id.
  EXPECT_EQ(manifest_->registry().Lookup(P("root/other").c_str()), -1);

  // Listings show files directly in the folder and the folders that lead to deeper files.
  EXPECT_EQ(manifest_->ListDirectoryFiles(P("root/data").c_str()), std::vector<std::string>{"a.bin"});
  // A trailing separator on the directory changes nothing.
  EXPECT_EQ(manifest_->ListDirectoryFiles(P("root/data/sub/").c_str()), std::vector<std::string>{"b.bin"});
  // Two files with a size lie below "data", yet it is listed once. "sub/" is not shown at this
  // level because it is not directly in the root.
  EXPECT_EQ(manifest_->ListDirectorySubdirectories(P("root").c_str()), std::vector<std::string>{"data/"});
  EXPECT_EQ(manifest_->ListDirectorySubdirectories(P("root/data").c_str()), std::vector<std::string>{"sub/"});
}

TEST_F(ManifestTest, SelectionDrawsByWeightAndSkipsServersSwitchedOff) {
  std::string text;
  for (int i = 0; i < 8; ++i) {
    // No slots are named, so each of the eight servers weighs the default 100.
    text += "server=s" + std::to_string(i) + "\r\n\tlocation=file:///srv/" + std::to_string(i) + "/\r\n";
    text += "\tcandeactivate=" + std::string(i == 0 ? "1" : "0") + "\r\n";
  }
  text += "file=f\r\n\tremotepath=f\r\n\tsize=1\r\n";
  Load(text);
  // A fixed seed makes the draws repeatable.
  manifest_->random().Seed(7);
  // Every one of more than five candidates can be chosen.
  std::map<std::string, int> seen;
  for (int k = 0; k < 4000; ++k) seen[manifest_->SelectServer({})]++;
  EXPECT_EQ(seen.size(), 8u);
  // 4000 draws over 8 equal weights give 500 each on average. The standard deviation is about 21,
  // so a margin of 120 leaves ample room.
  for (auto& [location, n] : seen) EXPECT_NEAR(n, 500, 120) << location;
  // Each choice is counted on the chosen server. This must come before the draws below, which
  // would raise the counters further.
  EXPECT_EQ(manifest_->FindServer("s3")->selections.load(), seen["file:///srv/3/"]);

  const int32_t id = manifest_->registry().Lookup(P("root/f").c_str());
  manifest_->DeactivateServer("file:///srv/0/f", id);  // may be switched off
  manifest_->DeactivateServer("file:///srv/1/f", id);  // may not
  EXPECT_EQ(manifest_->FindServer("s0")->enabled.load(), 0);
  EXPECT_EQ(manifest_->FindServer("s1")->enabled.load(), 1);
  // With s0 switched off, s1 alone has weight among these candidates.
  for (int k = 0; k < 500; ++k) EXPECT_NE(manifest_->SelectServer({"s0", "s1"}), "file:///srv/0/");
  // One candidate is switched off and the other does not exist, so the total weight is 0 and the
  // answer is empty.
  EXPECT_EQ(manifest_->SelectServer({"s0", "unknown"}), "");
}

TEST_F(ManifestTest, SelectionFollowsWeights) {
  // The three slots start at midnight, so the weights 1, 3 and 0 hold whatever the time is when
  // the test runs. The locations are plain letters, as the loader does not check their form.
  Load(
      "timeslot=light\r\n\tstart=0:00\r\n\tweight=1\r\n"
      "timeslot=heavy\r\n\tstart=0:00\r\n\tweight=3\r\n"
      "timeslot=off\r\n\tstart=0:00\r\n\tweight=0\r\n"
      "server=a\r\n\tlocation=A\r\n\ttimeslotid=light\r\n"
      "server=b\r\n\tlocation=B\r\n\ttimeslotid=heavy\r\n"
      "server=c\r\n\tlocation=C\r\n\ttimeslotid=off\r\n");
  manifest_->random().Seed(11);
  int a = 0, b = 0;
  for (int k = 0; k < 4000; ++k) {
    const std::string s = manifest_->SelectServer({});
    a += s == "A";
    b += s == "B";
  }
  // Each draw gave A or B: the server of weight 0 was never chosen and no answer was empty.
  EXPECT_EQ(a + b, 4000);
  // About 1000 draws go to A and 3000 to B. The margin accepts counts for A from roughly 909 to
  // 1111.
  EXPECT_NEAR(b / static_cast<double>(a), 3.0, 0.4);
  EXPECT_EQ(manifest_->SelectServer({"c"}), "");
}

TEST_F(ManifestTest, RegistryJoinsSpellingsKeepsCaseAndFreezes) {
  // A registry of its own, so the ids start at 0 and no manifest has frozen it.
  StreamingFileRegistry registry;
  const int32_t a = registry.Lookup(P("root/data/file.bin").c_str());
  EXPECT_EQ(a, 0);
  // Backslashes, "." and "x\.." are resolved before the lookup, so this is the same path and id.
  EXPECT_EQ(registry.Lookup((dir_ + "\\root\\data\\.\\x\\..\\file.bin").c_str()), a);
  EXPECT_EQ(registry.Lookup((P("root//data/file.bin") + "/").c_str()), a);
  EXPECT_EQ(registry.Lookup(P("root/data/FILE.bin").c_str()), 1);  // another file here
  registry.SetFrozen(true);
  EXPECT_EQ(registry.Lookup(P("root/new").c_str()), -1);
  // Freezing stops new ids only; known paths are still answered.
  EXPECT_EQ(registry.Lookup(P("root/data/file.bin").c_str()), a);
  EXPECT_EQ(registry.Lookup(("/" + std::string(300, 'x')).c_str()), -1);  // cannot be made full in 260
  // Two ids for the two spellings of case. The refused lookups added none.
  EXPECT_EQ(registry.IdCount(), 2u);
}

// Keys with equal hashes are still different paths.
TEST_F(ManifestTest, RegistryKeysCompareTheirTexts) {
  // Every key gets the same hash, so only the comparison of the texts can tell the paths apart.
  StreamingFileRegistry registry([](const void*, size_t) -> uint64_t { return 42; });
  EXPECT_EQ(registry.Lookup("/a"), 0);
  EXPECT_EQ(registry.Lookup("/b"), 1);
  // The first path is still found after a second one with the same hash was added.
  EXPECT_EQ(registry.Lookup("/a"), 0);
}

TEST_F(ManifestTest, LoaderRefusesManifestsItCannotTakeWhole) {
  // Gives the "is there already" cases a server and a file to collide with. It also freezes the
  // registry before the refused loads run.
  Load("server=known\r\n\tlocation=file:///x/\r\nfile=taken\r\n\tremotepath=t\r\n\tsize=1\r\n");
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"\tlocation=x\r\n", "line 1: key \"location\" outside an item"},
      {"shelf=a\r\n", "line 1: unknown item kind \"shelf\""},
      {"server=a\r\n\tport=1\r\n", "line 2: key \"port\" with value \"1\" is not taken by server \"a\""},
      {"server=\r\n", "line 1: server without a name"},
      {"server=a\r\nno equals\r\n", "line 2: no '='"},
      {"file=f\r\n\tremotepath=f\r\n\tsize=12x\r\n", "line 3: key \"size\""},
      {"file=f\r\n\tremotepath=f\r\n\tsize=99999999999999999999\r\n", "line 3: key \"size\""},
      {"file=f\r\n\tsize=1\r\n", "file \"f\" has no remotepath"},
      {"file=f\r\n\tremotepath=f\r\n\tlayout=none\r\n", "names no layout \"none\""},
      {"file=f\r\n\tremotepath=f\r\n\tserver=none\r\n", "names no server \"none\""},
      {"file=../escape\r\n\tremotepath=f\r\n", "does not lie inside the local root"},
      {"file=a/../../escape\r\n\tremotepath=f\r\n", "does not lie inside the local root"},
      {"file=/etc/passwd\r\n\tremotepath=f\r\n", "does not lie inside the local root"},
      {"file=taken\r\n\tremotepath=t\r\n", "file \"taken\" is there already"},
      {"file=g\r\n\tremotepath=g\r\nfile=./g\r\n\tremotepath=g\r\n", "line 3: file \"./g\" is there already"},
      {"server=known\r\n\tlocation=y\r\n", "server \"known\" is there already"},
      {"server=s\r\n\ttimeslotid=nope\r\n", "server \"s\" names no timeslot \"nope\""},
      {"timeslot=t\r\n\tweight=5\r\n", "timeslot \"t\" has no start"},
      {"timeslot=t\r\n\tstart=25:00\r\n", "key \"start\""},
      {"layout=l\r\n\tpartsize=10\r\n", "layout \"l\" has no block size"},
      {"layout=l\r\n\tblocksize=1000\r\n\tpartsize=1500\r\n", "not a multiple of its block size"},
  };
  // All cases run against the same manifest, one after the other.
  for (const Case& c : cases) {
    const std::string error = LoadError(c.text);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n -> " << error;
  }
  // Nothing of the refused texts was taken.
  EXPECT_EQ(manifest_->FindServer("a"), nullptr);
  // The first "g" item was well formed, but the duplicate after it refused the whole text.
  EXPECT_EQ(manifest_->FindFile(P("root/g").c_str()), nullptr);
  // The refused "known" item did not replace the earlier one's location with "y".
  EXPECT_EQ(manifest_->FindServer("known")->location, "file:///x/");
}

}  // namespace
}  // namespace Halvorn::Streaming
