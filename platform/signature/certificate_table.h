// The certificate table of an executable, and the check of its code signature.
//
// An ELF executable carries, at its very end, a table shaped like a Portable Executable's
// certificate table followed by a trailer:
//
//   [ file bytes ... ][ entry ][ entry ] ... [ u32 table position | u32 table size | "TSLNCERT" ]
//
// each entry being {u32 length (the whole entry with its 8-byte header), u16 revision, u16 type,
// length - 8 bytes of data}, one after the other without alignment; integers little-endian. The
// trailer's position is where the first entry starts, and the size counts the entries' bytes,
// so position + size + 16 is the file size. The type-2 entry is a DER CMS SignedData whose
// (detached) content is the file's bytes before the table, so further entries such as the
// type-5 download stamp can be added or replaced without breaking the signature.
//
// Verification answers the system's trust-provider numbers (HRESULTs) so that logs read the
// same as on the system the program was made for.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform::signature {

inline constexpr char kTrailerMarker[8] = {'T', 'S', 'L', 'N', 'C', 'E', 'R', 'T'};
inline constexpr size_t kTrailerSize = 16;
inline constexpr uint16_t kRevision = 0x0200;
inline constexpr uint16_t kTypeSignedData = 2;
inline constexpr uint16_t kTypeDownloadStamp = 5;

// Trust-provider results.
inline constexpr uint32_t kTrustSuccess = 0;
inline constexpr uint32_t kTrustNoSignature = 0x800B0100;         // TRUST_E_NOSIGNATURE
inline constexpr uint32_t kTrustSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr uint32_t kTrustSubjectNotTrusted = 0x800B0004;   // TRUST_E_SUBJECT_NOT_TRUSTED
inline constexpr uint32_t kTrustExplicitDistrust = 0x800B0111;    // TRUST_E_EXPLICIT_DISTRUST
inline constexpr uint32_t kTrustBadDigest = 0x80096010;           // TRUST_E_BAD_DIGEST
inline constexpr uint32_t kCertExpired = 0x800B0101;              // CERT_E_EXPIRED
inline constexpr uint32_t kCertUntrustedRoot = 0x800B0109;        // CERT_E_UNTRUSTEDROOT
inline constexpr uint32_t kCertChaining = 0x800B010A;             // CERT_E_CHAINING
inline constexpr uint32_t kCertWrongUsage = 0x800B0110;           // CERT_E_WRONG_USAGE
inline constexpr uint32_t kCryptSecuritySettings = 0x80092026;    // CRYPT_E_SECURITY_SETTINGS
inline constexpr uint32_t kCryptAsn1BadTag = 0x8009310B;          // CRYPT_E_ASN1_BADTAG
inline constexpr uint32_t kCryptFileError = 0x80092003;           // CRYPT_E_FILE_ERROR

struct Entry {
  uint64_t position = 0;  // file position of the entry's header
  uint16_t revision = 0;
  uint16_t type = 0;
  std::string data;
};

enum class TableState { kAbsent, kDamaged, kPresent, kUnreadable };

struct Table {
  TableState state = TableState::kAbsent;
  uint64_t position = 0;  // where the table starts: the signed bytes end here
  std::vector<Entry> entries;
};

// Reads the table of the open file (by position; the descriptor's offset is not used).
Table ReadTable(int fd);

struct TrustResult {
  uint32_t result = kTrustNoSignature;  // the trust-provider result
  uint32_t last_error = 0;              // the accompanying last error
};

// Checks the type-2 entry: the CMS signature over the bytes before the table, the signer's chain
// against the CA certificates in `ca_file` (PEM; no revocation check). Results:
//   0 valid; TRUST_E_NOSIGNATURE with last error TRUST_E_NOSIGNATURE: no table or no signature
//   entry; TRUST_E_NOSIGNATURE with another last error: a damaged table or a signature entry that
//   is no SignedData; TRUST_E_BAD_DIGEST: the bytes do not match the signature;
//   CERT_E_UNTRUSTEDROOT / CERT_E_CHAINING / CERT_E_EXPIRED: the chain does not hold;
//   CRYPT_E_FILE_ERROR: the file cannot be read.
TrustResult Verify(int fd, const std::string& ca_file);

// The organisation (O=) of the signer certificate of the type-2 entry, in UTF-8; false when
// there is no signature, no signer certificate or no organisation in its subject.
bool SignerOrganization(int fd, std::string* organization);

}  // namespace platform::signature
