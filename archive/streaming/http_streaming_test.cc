// Streamed files whose servers are HTTP(S) locations: the manifest's servers are read through
// the URL client (nginx on loopback), laid-out files are checked block by block, what was
// fetched is read locally afterwards, a server that fails is left for the next one, and an
// archive read from a streamed file repairs what was damaged in its local copy by fetching it
// again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "archive/http_transport/download_url.h"
#include "archive/http_transport/http_test_util.h"
#include "archive/streaming/streaming_test_util.h"
#include "archive/url/url_client.h"
#include "archive/zfile/open_archive.h"
#include "archive/zfile/repair.h"
#include "archive/zfile/zfile.h"
#include "testing/archive-fixtures/archive_inspector.h"
#include "testing/archive-fixtures/archive_writer.h"
#include "testing/archive-fixtures/stream_layout_writer.h"
#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"

namespace Halvorn::Streaming {
namespace {

namespace File = Halvorn::File;
using namespace storagetest;

class HttpStreamingTest : public StreamingTest {
 protected:
  void SetUp() override {
    StreamingTest::SetUp();
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    httptest::CLogFolder();
    netbench::WriteRandomFile(P("source"), 300000, 9);
    data_ = netbench::ReadFile(P("source"));
    archivefixtures::WriteStreamParts(P("www/data/laid"), data_, 4096, 65536);
    Transport::ResetTransportStatistics();
    netbench::WriteFile(P("www/data/whole"), data_);
  }
  void TearDown() override {
    nginx_.reset();
    Halvorn::URL::SetUrlClientSettings({});
    StreamingTest::TearDown();
  }
  void Serve(netbench::NginxOptions options = {}) {
    options.root = P("www");
    nginx_ = std::make_unique<netbench::Nginx>(options);
  }
  std::string Files() const {
    const std::string size = std::to_string(data_.size());
    return "layout=l\r\n\tblocksize=4096\r\n\tpartsize=65536\r\n"
           "file=laid.bin\r\n\tremotepath=data/laid\r\n\tsize=" +
           size +
           "\r\n\tlayout=l\r\n"
           "file=whole.bin\r\n\tremotepath=data/whole\r\n\tsize=" +
           size + "\r\n";
  }
  void LoadWith(const std::string& servers) { LoadFiles(servers + Files()); }
  void LoadFiles(const std::string& text) {
    ManifestLoadOptions options;
    options.localRoot = P("root");
    std::string error;
    ASSERT_TRUE(LoadManifestText(*GetManifestInfo(), text, options, &error)) << error;
  }
  std::string ReadStreamed(const std::string& name, uint64_t offset, uint32_t length) {
    File::StreamRecord* s = OpenStreamed(P("root/" + name), false);
    EXPECT_NE(s, nullptr);
    if (!s) return {};
    std::string got(length, '\0');
    const bool ok = File::ReadAt(s, got.data(), offset, length);
    EXPECT_TRUE(File::Close(s));
    return ok ? got : std::string("<failed>");
  }

  std::string data_;
  std::unique_ptr<netbench::Nginx> nginx_;
};

TEST_F(HttpStreamingTest, StreamedFilesReadThroughTheUrlClient) {
  Serve();
  LoadWith("server=web\r\n\tlocation=" + nginx_->BaseUrl() + "/\r\n");
  for (const char* name : {"laid.bin", "whole.bin"}) {
    SCOPED_TRACE(name);
    File::StreamRecord* s = OpenStreamed(P(std::string("root/") + name), false);
    ASSERT_NE(s, nullptr);
    auto read = [&](uint64_t offset, uint32_t length) {
      std::string got(length, '\0');
      return File::ReadAt(s, got.data(), offset, length) ? got : std::string("<failed>");
    };
    EXPECT_EQ(read(70000, 100000), data_.substr(70000, 100000));
    EXPECT_EQ(read(299990, 10), data_.substr(299990));
    EXPECT_EQ(read(0, 300000), data_);
    // Once the fetched bytes are written back (a flush writes what is still queued), everything
    // is local: reading again asks no server (no byte reaches the transport).
    ASSERT_TRUE(File::Flush(s));
    EXPECT_EQ(IsRangeLocal(s, 0, 300000), 1);
    // Ranges still being fetched ahead would add their bytes after the count is taken.
    Transport::StopTransportReadAhead();
    const uint64_t received = Transport::GetTransportStatistics().totalBytes;
    EXPECT_GT(received, 300000u);
    EXPECT_EQ(read(0, 300000), data_);
    EXPECT_EQ(Transport::GetTransportStatistics().totalBytes, received);
    EXPECT_TRUE(File::Close(s));
  }
  ASSERT_TRUE(nginx_->WaitForAccessLog(2, std::chrono::seconds(5)));
  for (const netbench::AccessEntry& e : nginx_->AccessLog()) {
    EXPECT_EQ(e.status, 206) << e.request;
    EXPECT_NE(e.range, "-") << e.request;
  }
}

TEST_F(HttpStreamingTest, HttpsLocations) {
  const collector::TestPki pki = collector::MakeTestPki(dir_, "web");
  Serve({.tls_cert = pki.cert_file, .tls_key = pki.key_file});
  Halvorn::URL::UrlClientSettings settings;
  settings.caFile = pki.ca_file;
  Halvorn::URL::SetUrlClientSettings(settings);
  ASSERT_EQ(nginx_->BaseUrl().compare(0, 8, "https://"), 0);
  LoadWith("server=web\r\n\tlocation=" + nginx_->BaseUrl() + "/\r\n");
  EXPECT_EQ(ReadStreamed("laid.bin", 1000, 90000), data_.substr(1000, 90000));
  // A server whose certificate is not trusted gives nothing.
  const collector::TestPki other = collector::MakeTestPki(dir_, "other");
  settings.caFile = other.ca_file;
  Halvorn::URL::SetUrlClientSettings(settings);
  EXPECT_EQ(ReadStreamed("whole.bin", 1000, 10), "<failed>");
}

// A server that fails every request: each read that starts there is retried on the other server
// (the one not used yet), the reads succeed, and the failures count against the failing server.
TEST_F(HttpStreamingTest, FailingServersAreLeftForTheOther) {
  Serve();
  collector::Collector failing;
  failing.SetDefaultReply(collector::Reply(503));
  LoadWith("server=bad\r\n\tlocation=" + failing.BaseUrl() + "/\r\n\tcandeactivate=1\r\n\tmaxretry=3\r\n" +
           "server=web\r\n\tlocation=" + nginx_->BaseUrl() + "/\r\n\tmaxretry=3\r\n");
  httptest::LogLines log(Transport::kStreamingLogFile);
  for (int i = 0; i < 8; ++i) {
    const uint64_t offset = static_cast<uint64_t>(i) * 36000;
    EXPECT_EQ(ReadStreamed("laid.bin", offset, 1000), data_.substr(offset, 1000)) << i;
  }
  EXPECT_EQ(log.Count("ERROR"), 0u) << log.New();
  Halvorn::URL::ServerEntry bad;
  ASSERT_TRUE(GetManifestInfo()->serverList()->FindServer(failing.BaseUrl() + "/", &bad));
  EXPECT_EQ(bad.errors, static_cast<double>(failing.RequestCount()));
}

// An archive (digests per 4 KiB chunk) published by nginx and read through the streaming file
// system: reading a member fetches it, a second read is local; damage to the local copy (a member
// byte, then a byte of the hash table) is found by the digests, the damaged ranges are fetched
// again, the reads succeed, the local copy is whole again, and every step is in the repair log.
TEST_F(HttpStreamingTest, ArchivesInStreamedFilesAreRepairedOnDemand) {
  using archivefixtures::Bytes;
  archivefixtures::ArchiveSpec spec;
  spec.version = 3;
  spec.rawChunkSize = 4096;
  const Bytes plainData(data_.begin(), data_.begin() + 200000);
  const Bytes sectorData(60000, 'z');
  const Bytes archive = archivefixtures::BuildArchive(
      spec, {{.name = "data\\plain.bin", .data = plainData, .storage = archivefixtures::Storage::Plain},
             {.name = "data\\sectors.bin", .data = sectorData}});
  const archivefixtures::Inspection inspected = archivefixtures::InspectArchive(archive);
  ASSERT_EQ(inspected.error, "");
  const int plain = inspected.Find("data\\plain.bin");
  ASSERT_GE(plain, 0);
  netbench::WriteFile(P("www/game.znd"), std::string(archive.begin(), archive.end()));
  Serve();
  LoadFiles("server=web\r\n\tlocation=" + nginx_->BaseUrl() + "/\r\n" +
            "file=game.znd\r\n\tremotepath=game.znd\r\n\tsize=" + std::to_string(archive.size()) + "\r\n");
  httptest::LogLines repairLog(::Zendra::kRepairLogFile);

  auto readMember = [&](const char* name) {
    std::string why;
    const uint64_t id = ::Zendra::OpenArchive(P("root/game.znd").c_str(), {}, &why);
    EXPECT_NE(id, 0u) << why;
    Bytes got;
    System_Zendra::ArchiveFileHandle h;
    if (id && ZFileOpenFileEx(name, id, 0, &h)) {
      got.assign(h.GetFileSize(), 0);
      uint32_t done = 0;
      if (!ZFileReadFile(&h, got.data(), static_cast<uint32_t>(got.size()), &done) || done != got.size()) {
        got = Bytes{'?'};
      }
      ZFileCloseFile(&h);
    }
    if (id) ::Zendra::CloseArchive(id);  // closes the streamed file: what was fetched is written
    return got;
  };
  // The local copy keeps the archive's bytes at their offsets.
  auto localByte = [&](uint64_t at) {
    const std::string local = netbench::ReadFile(P("root/game.znd"));
    return at < local.size() ? static_cast<uint8_t>(local[at]) : uint8_t{0};
  };
  auto damage = [&](uint64_t at) {
    const uint8_t wrong = static_cast<uint8_t>(~archive[at]);
    const int fd = ::open(P("root/game.znd").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, &wrong, 1, static_cast<off_t>(at)), 1);
    ::close(fd);
  };

  EXPECT_EQ(readMember("data\\plain.bin"), plainData);
  EXPECT_EQ(readMember("data\\sectors.bin"), sectorData);
  const uint64_t fetched = Transport::GetTransportStatistics().totalBytes;
  EXPECT_EQ(readMember("data\\plain.bin"), plainData);
  EXPECT_EQ(Transport::GetTransportStatistics().totalBytes, fetched) << "a second read is local";
  EXPECT_EQ(repairLog.New(), "");

  // A byte in the member's sixth chunk.
  const uint64_t memberByte = inspected.members[plain].position + 5 * 4096 + 17;
  ASSERT_EQ(localByte(memberByte), archive[memberByte]);
  damage(memberByte);
  EXPECT_EQ(readMember("data\\plain.bin"), plainData);
  EXPECT_EQ(localByte(memberByte), archive[memberByte]);
  EXPECT_GT(Transport::GetTransportStatistics().totalBytes, fetched);
  const std::string log = repairLog.New();
  EXPECT_NE(log.find("game.znd # data\\plain.bin for MD5 block #5, amount = 4096"), std::string::npos) << log;
  for (const char* line : {"Succeeded to mark data", "Succeeded to re-read data", "Succeeded to re-read MD5"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("Failed"), std::string::npos) << log;

  // A byte of the hash table: its digest does not match when the tables load.
  repairLog.Mark();
  uint32_t hashPosition = 0;
  std::memcpy(&hashPosition, archive.data() + archivefixtures::header_offsets::kHashPos, 4);
  ASSERT_EQ(localByte(hashPosition + 3), archive[hashPosition + 3]);
  damage(hashPosition + 3);
  EXPECT_EQ(readMember("data\\sectors.bin"), sectorData);
  EXPECT_EQ(localByte(hashPosition + 3), archive[hashPosition + 3]);
  const std::string tableLog = repairLog.New();
  for (const char* line :
       {"Detected Zendra B/H table error", "Repaired bad section", "Successfully re-read and verify the bad section"}) {
    EXPECT_NE(tableLog.find(line), std::string::npos) << line << "\n" << tableLog;
  }
}

}  // namespace
}  // namespace Halvorn::Streaming
