// tzl-fetch run as a program against nginx; digests checked against the files it served.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "testing/collector/collector.h"
#include "testing/net-bench/files.h"
#include "testing/net-bench/nginx.h"
#include "testing/net-bench/run_tool.h"

namespace {

using Result = netbench::ToolRun;

// With environment, args starts with one VAR=VALUE that is set for the tool alone.
Result RunTool(const std::string& args, bool environment = false) {
  // The environment assignment and the arguments share one string, split at the first blank:
  // "SSL_CERT_FILE=/x/ca.pem --range 0-99 URL" gives the variable and then "--range 0-99 URL". The
  // assigned value must therefore hold no blank itself.
  if (!environment) return netbench::RunTool("tzl-fetch/tzl-fetch", args);
  const size_t blank = args.find(' ');
  return netbench::RunTool("tzl-fetch/tzl-fetch", args.substr(blank + 1), args.substr(0, blank));
}

class TzlFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so no body meets the null nginx_.
    if (!netbench::Nginx::Available()) GTEST_SKIP() << "nginx is not installed";
    digest_ = netbench::WriteRandomFile(dir_ / "www/file.bin", 200000, 5);
    netbench::WriteFile(dir_ / "www/small.txt", "0123456789");
    nginx_ = std::make_unique<netbench::Nginx>(netbench::NginxOptions{.root = dir_ / "www"});
  }
  std::string Url(const std::string& path) { return nginx_->BaseUrl() + path; }

  // Declared before nginx_ and so destroyed after it: the server object is gone before the
  // directory it serves from.
  netbench::TempDir dir_;
  std::string digest_;
  std::unique_ptr<netbench::Nginx> nginx_;
};

TEST_F(TzlFetchTest, FetchesAndPrintsSizesAndDigests) {
  Result r = RunTool(Url("/file.bin") + " " + Url("/small.txt"));
  EXPECT_EQ(r.status, 0) << r.out;
  // The whole output is compared, so this also checks that lines come in argument order, whichever
  // of the two concurrent fetches ends first.
  EXPECT_EQ(r.out, Url("/file.bin") + ": FETCH_OK, offset 0, size 200000, total 200000, received 200000, md5 " +
                       digest_ + "\n" + Url("/small.txt") +
                       ": FETCH_OK, offset 0, size 10, total 10, received 10, md5 " + netbench::Md5Hex("0123456789") +
                       "\n");
}

TEST_F(TzlFetchTest, RangesHeadAndOutputFile) {
  // Both ends of the range count: 2-5 is 5 - 2 + 1 = 4 bytes, "2345". The / binds tighter than the
  // +, so the output path is built before it is appended.
  Result r = RunTool(Url("/small.txt") + " --range 2-5 -o " + dir_ / "out");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("FETCH_OK, offset 2, size 4, total 10, received 4, md5 " + netbench::Md5Hex("2345")),
            std::string::npos)
      << r.out;
  // The sink subtracts the offset the body began at, so the byte at offset 2 lands at position 2 -
  // 2 = 0 and the file has no leading hole.
  EXPECT_EQ(netbench::ReadFile(dir_ / "out"), "2345");

  // An open range runs to the end of the ten bytes: 10 - 7 = 3.
  r = RunTool(Url("/small.txt") + " --range 7-");
  EXPECT_NE(r.out.find("offset 7, size 3, total 10, received 3"), std::string::npos) << r.out;

  // HEAD still yields both sizes, but no body reaches the sink, hence received 0.
  r = RunTool("--head " + Url("/file.bin"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("FETCH_OK, offset 0, size 200000, total 200000, received 0"), std::string::npos) << r.out;
}

TEST_F(TzlFetchTest, FailuresAndRefusals) {
  Result r = RunTool(Url("/missing"));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(": FETCH_ERR_NOT_FOUND, offset 0, size unknown"), std::string::npos) << r.out;
  // The scheme is checked before any network is created, so nothing is sent to this port.
  EXPECT_EQ(RunTool("ftp://127.0.0.1:" + std::to_string(nginx_->port()) + "/file.bin").status, 3);
  EXPECT_EQ(RunTool("").status, 2);
  // These last two are usage errors found while reading the arguments, so /a and /b need not
  // exist.
  EXPECT_EQ(RunTool(Url("/a") + " " + Url("/b") + " -o x").status, 2);
  EXPECT_EQ(RunTool(Url("/a") + " --range 9-3").status, 2);
}

// https against nginx with a test authority made here: trusted through --cacert or
// SSL_CERT_FILE, refused without it.
TEST_F(TzlFetchTest, FetchesHttpsWithTheTestAuthority) {
  collector::TlsTestCertificates certs = collector::MakeTlsTestCertificates(dir_.path(), "fetch");
  netbench::NginxOptions o{.root = dir_ / "www"};
  o.tls_cert = certs.good.cert_file;
  o.tls_key = certs.good.key_file;
  netbench::Nginx tls(o);
  const std::string url = "https://localhost:" + std::to_string(tls.port()) + "/file.bin";
  // One https and one http URL in the same run put both of the tool's fetchers to work together.
  Result r = RunTool("--cacert " + certs.ca_file + " " + url + " " + Url("/small.txt"));
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find(url + ": FETCH_OK, offset 0, size 200000, total 200000, received 200000, md5 " + digest_),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(Url("/small.txt") + ": FETCH_OK"), std::string::npos) << r.out;
  r = RunTool("SSL_CERT_FILE=" + certs.ca_file + " --range 0-99 " + url, true);
  EXPECT_EQ(r.status, 0) << r.out;
  // An authority the tool was not told about.
  r = RunTool("SSL_CERT_FILE=" + certs.good.cert_file + " " + url, true);
  // Status 1, not 2 or 3: the arguments and scheme were accepted and the fetch itself failed.
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find(url + ": FETCH_ERR_PROTOCOL"), std::string::npos) << r.out;
}

}  // namespace
