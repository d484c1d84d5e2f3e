// The streaming file system under test: installed on the default stack, active, with a
// manifest of "file://" sources in the sandbox (source files under cdn/, streamed files under
// root/), and taken down again afterwards.
#pragma once

#include <sys/stat.h>

#include <string>

#include "archive/manifest/manifest_loader.h"
#include "archive/partial/storage_test_util.h"
#include "archive/streaming/streaming_file_system.h"
#include "archive/transport/transport.h"

namespace storagetest {

class StreamingTest : public StorageTest {
 protected:
  void SetUp() override {
    StorageTest::SetUp();
    ASSERT_EQ(::mkdir(P("cdn").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(P("root").c_str(), 0755), 0);
    Halvorn::Streaming::Transport::SetLocalSourceRoots({P("cdn")});
    Halvorn::Streaming::InstallStreamingFileSystem();
    Halvorn::Streaming::StreamingOptions::SetActive(true);
  }
  void TearDown() override {
    Halvorn::Streaming::ShutdownStreaming();
    Halvorn::Streaming::StreamingOptions::SetWritesEnabled(false);
    Halvorn::Streaming::StreamingOptions::SetMarkOnly(false);
    Halvorn::Streaming::Transport::SetLocalSourceRoots({});
    StorageTest::TearDown();
  }
  // A source file under cdn/ and its manifest text (one server over cdn/).
  std::string Source(const std::string& name, const Bytes& data, int32_t tag = 1) {
    EXPECT_TRUE(archivefixtures::WriteWholeFile(P("cdn/" + name), data));
    return "file=" + name + "\r\n\tremotepath=" + name + "\r\n\tsize=" + std::to_string(data.size()) +
           "\r\n\ttag=" + std::to_string(tag) + "\r\n";
  }
  std::string Server() const { return "server=cdn\r\n\tlocation=file://" + P("cdn/") + "\r\n"; }
  void Load(const std::string& files) {
    manifestText_ = Server() + files;
    EXPECT_TRUE(archivefixtures::WriteWholeFile(P("manifest.txt"), Bytes(manifestText_.begin(), manifestText_.end())));
    Halvorn::Streaming::ManifestLoadOptions options;
    options.localRoot = P("root");
    std::string error;
    ASSERT_TRUE(
        Halvorn::Streaming::LoadManifestText(*Halvorn::Streaming::GetManifestInfo(), manifestText_, options, &error))
        << error;
  }
  // Opens a streamed file (its partial file in the split form when asked).
  static Halvorn::File::StreamRecord* OpenStreamed(const std::string& path, bool split) {
    Halvorn::File::StreamRecord* s = nullptr;
    uint32_t flags = Halvorn::File::kOpenRead | Halvorn::File::kOpenShareRead;
    if (split) flags |= Halvorn::Streaming::kOpenSplitPartialFile;
    return Halvorn::File::Open(path.c_str(), flags, &s) ? s : nullptr;
  }

  std::string manifestText_;
};

// A streaming test run over both partial forms.
class StreamingFormTest : public StreamingTest, public ::testing::WithParamInterface<Form> {
 protected:
  Halvorn::File::StreamRecord* OpenStreamed(const std::string& path) {
    return StreamingTest::OpenStreamed(path, GetParam().split);
  }
  std::vector<bool> Bits(const std::string& path, bool* valid = nullptr) {
    return StoredBits(path, GetParam().split, valid);
  }
};

}  // namespace storagetest
