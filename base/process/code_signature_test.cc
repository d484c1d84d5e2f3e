/*
 * Runs the signature check and the launcher against signed copies of a small child program. The
 * fixture makes certificates with openssl, signs copies with the sign tool and sets the trust
 * store and the expected organisation; tests then alter a file or a setting and compare the
 * status. The launch tests look for the record the child writes, which tells whether it really
 * ran. Settings and the start hook outlive a test, so the fixture sets or clears them around it.
 */
#include "base/process/code_signature.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/process/process.h"
#include "base/process/process_test_util.h"
#include "platform/process/spawn.h"
#include "platform/signature/certificate_table.h"

namespace Halvorn::Process {
namespace {

using testing_util::ChildRecord;
using testing_util::ReadFile;
using testing_util::ReadRecord;

constexpr char kOrganization[] = "Halvorn";

int Shell(const std::string& command) {
  const int status = std::system((command + " >/dev/null 2>&1").c_str());
  // A command ended by a signal has no exit code and gives -1, which fails the comparisons with 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A test PKI made with the openssl command: a root CA, signers issued by it (the expected
// organisation, another one, none), a self-signed signer and a signer under a second, untrusted
// root. Keys are made fresh per test.
class SignedCopiesTest : public testing_util::LaunchTest {
 protected:
  void SetUp() override {
    LaunchTest::SetUp();
    ASSERT_EQ(access(testing_util::SignTool().c_str(), X_OK), 0) << "sign not built";
    pki_ = dir_ + "/pki";
    std::filesystem::create_directories(pki_);
    // The temporary stream closes at the end of the statement, so the file is complete before
    // openssl reads it.
    std::ofstream(pki_ + "/leaf.ext") << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                                         "extendedKeyUsage=codeSigning\n";
    // Roots come first: MakeLeaf signs with the key and certificate of a root already on disk.
    MakeRoot("root", "/O=Test Trust Services/CN=Test Root CA");
    MakeRoot("rogue", "/O=Rogue Trust/CN=Rogue Root CA");
    // The capitals differ from kOrganization, so a valid status for this signer also shows that
    // case is ignored.
    MakeLeaf("good", std::string("/O=") + "HALVORN" + "/CN=Halvorn Code Signing", "root");
    MakeLeaf("other", "/O=Someone Else Ltd/CN=Other Code Signing", "root");
    MakeLeaf("noorg", "/CN=Code Signing Without Organisation", "root");
    // This signer has the expected organisation, so only the chain can make the check refuse it.
    MakeLeaf("untrusted", std::string("/O=") + kOrganization + "/CN=Rogue Code Signing", "rogue");
    // Signers whose stated purposes leave out code signing, state more, or state none.
    std::ofstream(pki_ + "/tls.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    std::ofstream(pki_ + "/both.ext") << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth,codeSigning\n";
    std::ofstream(pki_ + "/none.ext") << "basicConstraints=CA:FALSE\n";
    MakeLeaf("tls", std::string("/O=") + kOrganization + "/CN=TLS Server", "root", "tls.ext");
    MakeLeaf("both", std::string("/O=") + kOrganization + "/CN=Server and Code Signing", "root", "both.ext");
    MakeLeaf("nopurpose", std::string("/O=") + kOrganization + "/CN=No Stated Purpose", "root", "none.ext");
    ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                    Key("self") + " -out " + Cert("self") + " -subj '/O=" + kOrganization + "/CN=Self Signed'"),
              0);
    // Only this root is trusted; the rogue root and the self-signed certificate stay out of the
    // store.
    SetTrustStore(Cert("root"));
    SetExpectedOrganization(kOrganization);
  }
  void TearDown() override {
    SetTrustStore("");
    // Also covers a test that an ASSERT ended before it could remove its own hook.
    platform::process::SetBeforeStartHookForTesting(nullptr);
    LaunchTest::TearDown();
  }
  std::string Key(const std::string& name) { return pki_ + "/" + name + ".key"; }
  std::string Cert(const std::string& name) { return pki_ + "/" + name + ".pem"; }
  void MakeRoot(const std::string& name, const std::string& subject) {
    ASSERT_EQ(Shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                    Key(name) + " -out " + Cert(name) + " -subj '" + subject +
                    "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"),
              0);
  }
  void MakeLeaf(const std::string& name, const std::string& subject, const std::string& ca,
                const std::string& ext = "leaf.ext") {
    const std::string csr = pki_ + "/" + name + ".csr";
    ASSERT_EQ(Shell("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + Key(name) +
                    " -out " + csr + " -subj '" + subject + "'"),
              0);
    // The CA step, not the request, sets the purposes: they come from the extension file, so the
    // same request could yield a code signer or a server certificate.
    ASSERT_EQ(Shell("openssl x509 -req -in " + csr + " -CA " + Cert(ca) + " -CAkey " + Key(ca) +
                    " -CAcreateserial -days 2 -extfile " + pki_ + "/" + ext + " -out " + Cert(name)),
              0);
  }
  // A copy of fake-child signed by `signer` (none: unsigned).
  std::string SignedCopy(const std::string& file, const std::string& signer) {
    const std::string path = CopyChild(file);
    if (!signer.empty()) {
      // EXPECT, as ASSERT returns without a value and cannot be used in a function that returns a
      // string.
      EXPECT_EQ(Shell(testing_util::SignTool() + " sign " + path + " " + Key(signer) + " " + Cert(signer)), 0);
    }
    return path;
  }
  static void FlipByte(const std::string& path, off_t at) {
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    unsigned char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, at), 1);
    // Flipping the lowest bit alters any value (0x40 becomes 0x41) and keeps the file's length, so
    // only the content differs.
    c ^= 0x01;
    ASSERT_EQ(pwrite(fd, &c, 1, at), 1);
    close(fd);
  }
  std::string pki_;
};

TEST_F(SignedCopiesTest, StatusTable) {
  const std::string good = SignedCopy("good.exe", "good");
  const std::string tampered = SignedCopy("tampered.exe", "good");
  // The offset must lie in bytes the digest covers, since the row expects kTrustBadDigest.
  FlipByte(tampered, 4096);
  const std::string garbage = SignedCopy("garbage.exe", "");
  std::ofstream(dir_ + "/junk.bin") << "this is no signature at all";
  // Puts text that is no signature into the table, so an entry is found but cannot be read:
  // unknown form rather than not signed.
  ASSERT_EQ(Shell(testing_util::SignTool() + " entry " + garbage + " 2 " + dir_ + "/junk.bin"), 0);

  // The trust result is checked next to the status because it shows which step refused: for the
  // other and the missing organisation it is 0, as trust itself held.
  struct Row {
    std::string path;
    int32_t status;
    uint32_t trust_result;
  } rows[] = {
      {good, SIGNATURE_VALID, 0},
      {SignedCopy("other.exe", "other"), SIGNATURE_OTHER_ORGANIZATION, 0},
      {SignedCopy("noorg.exe", "noorg"), SIGNATURE_NO_ORGANIZATION, 0},
      {SignedCopy("unsigned.exe", ""), SIGNATURE_NOT_SIGNED, platform::signature::kTrustNoSignature},
      {garbage, SIGNATURE_UNKNOWN_FORM, platform::signature::kTrustNoSignature},
      {tampered, SIGNATURE_NOT_TRUSTED, platform::signature::kTrustBadDigest},
      {SignedCopy("selfsigned.exe", "self"), SIGNATURE_NOT_TRUSTED, platform::signature::kCertUntrustedRoot},
      {SignedCopy("rogue.exe", "untrusted"), SIGNATURE_NOT_TRUSTED, platform::signature::kCertUntrustedRoot},
      {SignedCopy("tls.exe", "tls"), SIGNATURE_NOT_TRUSTED, platform::signature::kCertWrongUsage},
      {SignedCopy("both.exe", "both"), SIGNATURE_VALID, 0},
      {SignedCopy("nopurpose.exe", "nopurpose"), SIGNATURE_VALID, 0},
      {"", SIGNATURE_ERROR, 0},
  };
  for (const Row& row : rows) {
    const SignatureCheck check = VerifyCodeSignature(row.path.c_str());
    EXPECT_EQ(check.status, row.status) << row.path;
    EXPECT_EQ(check.trust_result, row.trust_result) << row.path;
  }
  // This file was made by SignedCopy in the rows above.
  const SignatureCheck unsigned_check = VerifyTrust((dir_ + "/unsigned.exe").c_str());
  EXPECT_EQ(unsigned_check.win32_error, platform::signature::kTrustNoSignature);
  // Same trust result as the unsigned copy; the last error alone separates the two.
  EXPECT_NE(VerifyTrust(garbage.c_str()).win32_error, platform::signature::kTrustNoSignature);

  char organization[kOrganizationSize];
  ASSERT_TRUE(GetSignerOrganization(good.c_str(), organization));
  // The name comes back as spelled in the certificate; only the comparison ignores case.
  EXPECT_STREQ(organization, "HALVORN");
  EXPECT_FALSE(GetSignerOrganization((dir_ + "/noorg.exe").c_str(), organization));

  // Another expected organisation turns the good copy into "another organisation".
  SetExpectedOrganization("Someone Else Ltd");
  EXPECT_EQ(VerifyCodeSignature(good.c_str()).status, SIGNATURE_OTHER_ORGANIZATION);
  EXPECT_EQ(VerifyCodeSignature((dir_ + "/other.exe").c_str()).status, SIGNATURE_VALID);
}

// Until a setting names a trust store, no root is trusted: not even the system's TLS bundle.
TEST_F(SignedCopiesTest, DefaultTrustStoreTrustsNothing) {
  const std::string good = SignedCopy("good.exe", "good");
  ASSERT_EQ(VerifyCodeSignature(good.c_str()).status, SIGNATURE_VALID);
  // The same file has just passed, so the store is the only difference.
  SetTrustStore("");
  EXPECT_EQ(VerifyCodeSignature(good.c_str()).status, SIGNATURE_NOT_TRUSTED);
}

// Runs outside the fixture and holds in either order, as the fixture's TearDown resets the store.
TEST(TrustStore, NoneUntilSet) { EXPECT_EQ(GetTrustStore(), ""); }

TEST_F(SignedCopiesTest, StampLeavesTheSignatureValidAndReplacesItself) {
  const std::string good = SignedCopy("good.exe", "good");
  const std::string stamp = "{\"session\":\"abc\",\"expires_at\":\"99999999999999\"}";
  ASSERT_EQ(Shell(testing_util::SignTool() + " stamp " + good + " '" + stamp + "'"), 0);
  // The second identical stamp has to replace the first; appended, it would make three entries.
  ASSERT_EQ(Shell(testing_util::SignTool() + " stamp " + good + " '" + stamp + "'"), 0);
  EXPECT_EQ(VerifyCodeSignature(good.c_str()).status, SIGNATURE_VALID);

  int fd = open(good.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const platform::signature::Table table = platform::signature::ReadTable(fd);
  close(fd);
  ASSERT_EQ(table.state, platform::signature::TableState::kPresent);
  ASSERT_EQ(table.entries.size(), 2u) << "the stamp was replaced, not added twice";
  EXPECT_EQ(table.entries[0].type, platform::signature::kTypeSignedData);
  EXPECT_EQ(table.entries[1].type, platform::signature::kTypeDownloadStamp);
  EXPECT_EQ(table.entries[1].revision, platform::signature::kRevision);
  EXPECT_EQ(table.entries[1].data.size() + 8, 4104u);
  // c_str() ends the comparison at the first zero byte, so the rest of the 4,096 data bytes is
  // left out.
  EXPECT_EQ(std::string(table.entries[1].data.c_str()), stamp);

  // Re-signing keeps the stamp; the copy still runs.
  ASSERT_EQ(Shell(testing_util::SignTool() + " sign " + good + " " + Key("good") + " " + Cert("good")), 0);
  EXPECT_EQ(VerifyCodeSignature(good.c_str()).status, SIGNATURE_VALID);
  LaunchOptions options;
  options.require_signature = true;
  options.arguments = {"stamped"};
  options.wait = true;
  LaunchResult result;
  result.monitor = true;
  ASSERT_TRUE(Launch(good.c_str(), options, &result));
  StopMonitor(&result);
  EXPECT_EQ(result.exit_code.load(), 0u);
}

TEST_F(SignedCopiesTest, LaunchRunsTheGoodCopyAndRefusesTheOthers) {
  const std::string good = SignedCopy("good.exe", "good");
  const std::string tampered = SignedCopy("tampered.exe", "good");
  FlipByte(tampered, 8192);
  struct Row {
    std::string path;
    int32_t status;
  } rows[] = {
      {good, SIGNATURE_VALID},
      {SignedCopy("unsigned.exe", ""), SIGNATURE_NOT_SIGNED},
      {tampered, SIGNATURE_NOT_TRUSTED},
      {SignedCopy("other.exe", "other"), SIGNATURE_OTHER_ORGANIZATION},
  };
  for (const Row& row : rows) {
    // Removes the record of an earlier row: the good copy runs first, and its record would make a
    // refused file look as if it had run.
    unlink(record_.c_str());
    LaunchOptions options;
    options.require_signature = true;
    options.arguments = {"checked"};
    options.wait = true;
    LaunchResult result;
    result.monitor = true;
    const bool started = Launch(row.path.c_str(), options, &result);
    StopMonitor(&result);
    EXPECT_EQ(result.signature.status, row.status) << row.path;
    if (row.status == SIGNATURE_VALID) {
      ASSERT_TRUE(started);
      ChildRecord record;
      ASSERT_TRUE(ReadRecord(record_, &record));
      EXPECT_EQ(record.argv, (std::vector<std::string>{good, "checked"}));
    } else {
      EXPECT_FALSE(started) << row.path;
      EXPECT_EQ(result.code.load(), LAUNCH_ERROR_SIGNATURE);
      EXPECT_EQ(result.state.load(), 2);
      // Waits a little, so a child started in spite of the refusal would have time to write its
      // record.
      EXPECT_FALSE(testing_util::WaitForFile(record_, 100)) << row.path << " must not run";
    }
  }
}

std::string g_swap_from;
std::string g_swap_to;
// Rename swaps the directory entry only: a descriptor already open still reads the old file. The
// paths come from globals, as the hook's own argument is unused.
void SwapFile(const std::string&) { std::rename(g_swap_from.c_str(), g_swap_to.c_str()); }

// The file is replaced after its check and before its start: what runs is still the checked file.
TEST_F(SignedCopiesTest, SwapBetweenCheckAndStartRunsTheCheckedBytes) {
  const std::string good = SignedCopy("Agent.exe", "good");
  const std::string marker = dir_ + "/swapped-ran";
  g_swap_from = dir_ + "/impostor";
  g_swap_to = good;
  std::ofstream(g_swap_from) << "#!/bin/sh\ntouch " << marker << "\n";
  // Must be executable, or a missing marker would prove nothing about which file was chosen.
  chmod(g_swap_from.c_str(), 0755);
  platform::process::SetBeforeStartHookForTesting(SwapFile);

  LaunchOptions options;
  options.require_signature = true;
  options.wait = true;
  LaunchResult result;
  result.monitor = true;
  ASSERT_TRUE(Launch(good.c_str(), options, &result));
  StopMonitor(&result);
  platform::process::SetBeforeStartHookForTesting(nullptr);
  // Without this the test would also pass if the hook had never fired.
  EXPECT_EQ(ReadFile(good).substr(0, 9), "#!/bin/sh") << "the swap happened";
  ChildRecord record;
  EXPECT_TRUE(ReadRecord(record_, &record)) << "the checked fake-child ran";
  // The record shows that the checked file ran, the marker that the script did not; either alone
  // would leave the other open.
  EXPECT_NE(access(marker.c_str(), F_OK), 0) << "the swapped-in file must not run";
}

}  // namespace
}  // namespace Halvorn::Process
