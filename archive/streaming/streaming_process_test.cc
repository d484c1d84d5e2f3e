// Streamed files across processes: zndtool streams part of a file in a child process and ends;
// this process resumes from the partial file it left (trailer or ".meta"). And children killed
// (SIGKILL) in the middle of a fill leave partial files whose present bits never cover data that
// is not there; a later open resumes and completes them.
#include <gtest/gtest.h>
#include <unistd.h>

#include "archive/streaming/streaming_test_util.h"

namespace Halvorn::Streaming {
namespace {

namespace File = Halvorn::File;
using namespace storagetest;

class StreamingProcessTest : public storagetest::StreamingFormTest {
 protected:
  std::vector<std::string> StreamGet(const std::string& file, std::vector<std::string> options) {
    std::vector<std::string> argv = {storagetest::ZndTool(), "stream-get"};
    if (GetParam().split) argv.push_back("--split");
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {P("manifest.txt"), P("root"), P("cdn"), P("root/" + file), "-"});
    return argv;
  }
};

TEST_P(StreamingProcessTest, ARestartResumesFromWhatTheLastProcessLeft) {
  const Bytes data = Sample(64 * C + 100, 1);
  Load(Source("a.bin", data));
  storagetest::Child child;
  ASSERT_TRUE(child.Start(StreamGet("a.bin", {"--length", std::to_string(32 * C + 10)})));
  ASSERT_EQ(child.Wait(), 0);

  const std::string path = P("root/a.bin");
  ASSERT_EQ(::unlink(P("cdn/a.bin").c_str()), 0);  // nothing can be fetched any more
  File::StreamRecord* s = OpenStreamed(path);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(IsRangeLocal(s, 0, 33 * C), 1);  // the last chunk read was fetched whole
  EXPECT_EQ(IsRangeLocal(s, 33 * C, 1), 0);
  Bytes got(33 * C);
  ASSERT_TRUE(File::ReadAt(s, got.data(), 0, static_cast<uint32_t>(got.size())));
  EXPECT_EQ(got, Bytes(data.begin(), data.begin() + 33 * C));
  EXPECT_FALSE(File::ReadAt(s, got.data(), 33 * C, 10));
  EXPECT_TRUE(File::Close(s));
}

TEST_P(StreamingProcessTest, KilledFillsNeverLeaveBitsOverMissingData) {
  const Bytes data = Sample(4 << 20, 2);
  ASSERT_TRUE(archivefixtures::WriteWholeFile(P("cdn/source.bin"), data));
  std::string files;
  const int kills[] = {2, 9, 23};
  for (int run = 0; run < 3; ++run) {
    files += "file=run" + std::to_string(run) + "\r\n\tremotepath=source.bin\r\n\tsize=" + std::to_string(data.size()) +
             "\r\n\ttag=3\r\n";
  }
  Load(files);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(::testing::Message() << "killed after " << kills[run] << " pieces");
    const std::string name = "run" + std::to_string(run);
    {
      storagetest::Child child;
      ASSERT_TRUE(child.Start(StreamGet(name, {"--progress", "--flush"})));
      for (int k = 0; k < kills[run]; ++k) ASSERT_EQ(child.ReadLine().rfind("read ", 0), 0u);
      child.Kill();
    }
    const std::string path = P("root/" + name);
    bool valid = false;
    const std::vector<bool> bits = Bits(path, &valid);
    ASSERT_TRUE(valid);
    const Bytes disk = ReadAll(path);
    ASSERT_GE(disk.size(), data.size());
    size_t present = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
      if (!bits[i]) continue;
      ++present;
      const size_t at = i * C, n = std::min<size_t>(C, data.size() - at);
      EXPECT_TRUE(std::equal(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n),
                             disk.begin() + static_cast<long>(at)))
          << "chunk " << i << " is marked present over other bytes";
    }
    EXPECT_GE(present, static_cast<size_t>(kills[run]) * 4);  // each piece was flushed before it was reported

    // The next open resumes and completes it.
    File::StreamRecord* s = OpenStreamed(path);
    ASSERT_NE(s, nullptr);
    Bytes whole(data.size());
    ASSERT_TRUE(File::ReadAt(s, whole.data(), 0, static_cast<uint32_t>(whole.size())));
    EXPECT_EQ(whole, data);
    EXPECT_TRUE(File::Close(s));
    EXPECT_EQ(Bits(path, &valid), std::vector<bool>(bits.size(), true));
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, StreamingProcessTest, storagetest::BothForms(), storagetest::FormName);

}  // namespace
}  // namespace Halvorn::Streaming
