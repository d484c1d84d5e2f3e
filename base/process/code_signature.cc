/*
 * Decides whether an executable is signed by a trusted signer from the expected organisation.
 * Trust is verified first, and the signer's organisation is read and compared only when that
 * succeeds. The path functions open the file, hand the descriptor to their Fd counterpart and
 * close it; the Fd functions leave the caller's descriptor open. The two settings are process-wide
 * and are read anew when a check needs them.
 */
#include "base/process/code_signature.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "base/strings/string_util.h"
#include "platform/signature/certificate_table.h"

namespace Halvorn::Process {

namespace {

namespace sig = platform::signature;

// Guards both strings below; the getters return copies, so no caller holds a reference once it is
// released.
std::mutex g_settings_mutex;
// The maker's legal company name, as in its code-signing certificate.
std::string g_expected_organization = "Halvorn";
// No setting, no trust: the system's TLS bundle is not a store of code-signing roots.
std::string g_trust_store;

int OpenFile(const char* path) {
  if (path == nullptr || *path == '\0') return -1;
  // Close-on-exec keeps the descriptor out of programs this process starts.
  return open(path, O_RDONLY | O_CLOEXEC);
}

}  // namespace

void SetExpectedOrganization(const std::string& organization) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_expected_organization = organization.substr(0, kOrganizationSize);
}

std::string GetExpectedOrganization() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_expected_organization;
}

void SetTrustStore(const std::string& ca_file) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  g_trust_store = ca_file;
}

std::string GetTrustStore() {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  return g_trust_store;
}

SignatureCheck VerifyTrustFd(int fd) {
  SignatureCheck check;
  if (fd < 0) return check;
  const sig::TrustResult trust = sig::Verify(fd, GetTrustStore());
  switch (trust.result) {
    case sig::kTrustSuccess:
      check.status = SIGNATURE_VALID;
      return check;
    case sig::kCryptSecuritySettings:
    case sig::kTrustSubjectNotTrusted:
    case sig::kTrustExplicitDistrust:
    // Changed bytes and chains that end at no trusted root are "signed but not trusted" too.
    case sig::kTrustBadDigest:
    case sig::kCertUntrustedRoot:
    case sig::kCertChaining:
    case sig::kCertWrongUsage:  // a signer whose stated purposes leave out code signing
      check.status = SIGNATURE_NOT_TRUSTED;
      break;
    case sig::kTrustNoSignature:
      // Both cases share one trust result; the last error tells a file with no signature from a
      // signature block that cannot be read.
      check.status = trust.last_error == sig::kTrustNoSignature ? SIGNATURE_NOT_SIGNED : SIGNATURE_UNKNOWN_FORM;
      break;
    default:
      check.status = SIGNATURE_ERROR;
      break;
  }
  check.trust_result = trust.result;
  check.win32_error = trust.last_error;
  return check;
}

SignatureCheck VerifyTrust(const char* path) {
  int fd = OpenFile(path);
  if (fd < 0) {
    SignatureCheck check;
    // A null or empty path keeps both numbers at 0, while a path that fails to open carries the
    // file error.
    if (path && *path) check.trust_result = check.win32_error = sig::kCryptFileError;
    return check;
  }
  SignatureCheck check = VerifyTrustFd(fd);
  close(fd);
  return check;
}

bool GetSignerOrganizationFd(int fd, char* out) {
  out[0] = '\0';
  std::string organization;
  if (fd < 0 || !sig::SignerOrganization(fd, &organization)) return false;
  // Leaves room for the terminator: a name of 600 bytes is cut to 511.
  if (organization.size() >= kOrganizationSize) organization.resize(kOrganizationSize - 1);
  std::memcpy(out, organization.c_str(), organization.size() + 1);
  return true;
}

bool GetSignerOrganization(const char* path, char* out) {
  int fd = OpenFile(path);
  if (fd < 0) {
    out[0] = '\0';
    return false;
  }
  const bool ok = GetSignerOrganizationFd(fd, out);
  close(fd);
  return ok;
}

SignatureCheck VerifyCodeSignatureFd(int fd) {
  SignatureCheck check = VerifyTrustFd(fd);
  if (check.status != SIGNATURE_VALID) return check;
  char organization[kOrganizationSize];
  if (!GetSignerOrganizationFd(fd, organization)) {
    // Trust held, so trust_result stays 0 and the status alone tells why the check failed.
    check.status = SIGNATURE_NO_ORGANIZATION;
    return check;
  }
  const std::string expected = GetExpectedOrganization();
  check.status = Halvorn::String::EqualNoCaseN(organization, expected.c_str(), kOrganizationSize)
                     ? SIGNATURE_VALID
                     : SIGNATURE_OTHER_ORGANIZATION;
  return check;
}

SignatureCheck VerifyCodeSignature(const char* path) {
  int fd = OpenFile(path);
  if (fd < 0) {
    SignatureCheck check;
    if (path && *path) check.trust_result = check.win32_error = sig::kCryptFileError;
    return check;
  }
  // One descriptor serves both steps, so trust and organisation are read from the same file even
  // if the path is replaced meanwhile.
  SignatureCheck check = VerifyCodeSignatureFd(fd);
  close(fd);
  return check;
}

}  // namespace Halvorn::Process
