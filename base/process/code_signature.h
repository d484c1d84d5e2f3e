// The code-signature check that comes before every start of a downloaded executable.
//
// An executable carries a certificate table at its end (platform/signature); its signature entry
// is checked against the trust store, and the signer certificate's organisation must equal the
// expected organisation. The trust results are the system's numbers, so logs read the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Halvorn::Process {

enum SignatureStatus : int32_t {
  SIGNATURE_VALID = 0,  // valid and from the expected organisation
  SIGNATURE_NOT_SIGNED = 1,
  SIGNATURE_UNKNOWN_FORM = 2,     // a signature block that cannot be read
  SIGNATURE_NOT_TRUSTED = 3,      // signed, but the signature or its chain does not hold
  SIGNATURE_ERROR = 4,            // empty path, unreadable file, any other trust result
  SIGNATURE_NO_ORGANIZATION = 5,  // valid, but the signer's organisation cannot be read
  SIGNATURE_OTHER_ORGANIZATION = 6,
};

struct SignatureCheck {
  int32_t status = SIGNATURE_ERROR;
  uint32_t trust_result = 0;  // the trust provider's result (HRESULT)
  uint32_t win32_error = 0;   // the last error after it
};

inline constexpr size_t kOrganizationSize = 512;

// Settings of the library. The expected organisation is compared without regard to case over
// at most 512 characters; the trust store is a file of PEM CA certificates.
void SetExpectedOrganization(const std::string& organization);
std::string GetExpectedOrganization();
// The CA file of the roots a code signature may chain to; until one is set, none is trusted.
void SetTrustStore(const std::string& ca_file);
std::string GetTrustStore();

SignatureCheck VerifyTrust(const char* path);
bool GetSignerOrganization(const char* path, char* out /* 512 bytes */);
SignatureCheck VerifyCodeSignature(const char* path);

// The same checks on an open executable (the descriptor's position is not used).
SignatureCheck VerifyTrustFd(int fd);
bool GetSignerOrganizationFd(int fd, char* out);
SignatureCheck VerifyCodeSignatureFd(int fd);

}  // namespace Halvorn::Process
