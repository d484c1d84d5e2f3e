/*
 * Locates the certificate table by reading the trailer at the end of the file, then walks the
 * entries forward from the position it gives. Verify and SignerOrganization each read the table
 * afresh, take the first SignedData entry and parse it with OpenSSL. Verify then checks the
 * signature over the bytes before the table and turns OpenSSL's outcome into a trust-provider
 * number. The reason for a chain failure travels from the verify callback to Verify through a
 * thread-local variable. Both functions leave OpenSSL's error queue empty after a failed parse, so
 * old errors do not leak into later calls.
 */
#include "platform/signature/certificate_table.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::signature {

namespace {

// Works from single bytes, so neither alignment nor host byte order matters. The casts come before
// the shifts because a top byte of 0x80 or more would not fit a signed int.
uint32_t U32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Loops because pread may return fewer bytes than asked or be interrupted. End of file before size
// bytes counts as failure, and the buffer may then be partly filled.
bool ReadExact(int fd, void* buffer, size_t size, uint64_t offset) {
  char* out = static_cast<char*>(buffer);
  while (size > 0) {
    ssize_t n = pread(fd, out, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

struct CmsDeleter {
  void operator()(CMS_ContentInfo* p) const { CMS_ContentInfo_free(p); }
};
struct BioDeleter {
  void operator()(BIO* p) const { BIO_free(p); }
};
struct StoreDeleter {
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
};
using CmsPtr = std::unique_ptr<CMS_ContentInfo, CmsDeleter>;
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// The pointer refers into table.entries, so it is valid only while the table lives and its entries
// are unchanged.
const Entry* FindSignature(const Table& table) {
  for (const Entry& e : table.entries) {
    if (e.type == kTypeSignedData) return &e;
  }
  return nullptr;
}

CmsPtr ParseSignedData(const Entry& entry) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(entry.data.data());
  CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(entry.data.size()));
  // CMS also covers other content types, such as enveloped data; those are freed and reported as
  // null, like undecodable bytes.
  if (cms && OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed) {
    CMS_ContentInfo_free(cms);
    cms = nullptr;
  }
  return CmsPtr(cms);
}

thread_local int t_chain_error = 0;

int RecordChainError(int ok, X509_STORE_CTX* ctx) {
  // Keeps the first error, since later ones may only follow from it. Handing ok back unchanged
  // leaves the verdict to OpenSSL; returning 1 here would accept a broken chain.
  if (!ok && t_chain_error == 0) t_chain_error = X509_STORE_CTX_get_error(ctx);
  return ok;
}

uint32_t ChainResult(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return kCertExpired;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return kCertUntrustedRoot;
    case X509_V_ERR_CERT_REJECTED:
    case X509_V_ERR_CERT_UNTRUSTED:
      return kTrustExplicitDistrust;
    default:
      return kCertChaining;
  }
}

// A signer certificate that states its purposes (extended key usage) must name code signing,
// as the system's own check requires: a certificate for TLS servers alone signs no code.
bool SignerMayCodeSign(CMS_ContentInfo* cms) {
  // CMS_verify is what attaches the signer certificates, so this must run after it has succeeded.
  // An empty signer list is refused.
  STACK_OF(X509)* signers = CMS_get0_signers(cms);
  bool ok = signers != nullptr && sk_X509_num(signers) > 0;
  for (int i = 0; ok && i < sk_X509_num(signers); ++i) {
    X509* cert = sk_X509_value(signers, i);
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) && !(X509_get_extended_key_usage(cert) & XKU_CODE_SIGN))
      ok = false;
  }
  // Frees the stack only; the certificates in it still belong to the CMS structure.
  sk_X509_free(signers);
  return ok;
}

}  // namespace

// The state must be checked before the entries are used: a damaged table may still hold the
// entries read before the fault was found.
Table ReadTable(int fd) {
  Table table;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    table.state = TableState::kUnreadable;
    return table;
  }
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  unsigned char trailer[kTrailerSize];
  if (size < kTrailerSize) return table;
  if (!ReadExact(fd, trailer, kTrailerSize, size - kTrailerSize)) {
    table.state = TableState::kUnreadable;
    return table;
  }
  if (std::memcmp(trailer + 8, kTrailerMarker, sizeof(kTrailerMarker)) != 0) return table;
  // From here the marker has been seen, so every early return reports damage until the whole table
  // has been walked.
  table.state = TableState::kDamaged;
  const uint64_t position = U32(trailer);
  const uint64_t length = U32(trailer + 4);
  // The three parts must fill the file exactly: in a 1000-byte file, position 800 and length 184
  // fit, as 800 + 184 + 16 = 1000. The 32-bit values are added in 64 bits, so the sum cannot wrap.
  // A length of 0 passes and yields a present table without entries.
  if (position + length + kTrailerSize != size) return table;
  table.position = position;
  uint64_t offset = position;
  const uint64_t end = position + length;
  while (offset < end) {
    unsigned char header[8];
    if (end - offset < 8 || !ReadExact(fd, header, 8, offset)) return table;
    const uint32_t entry_length = U32(header);
    // The minimum of 8 keeps the loop moving forward, and the upper limit bounds the allocation
    // below by what the table has left. An entry length of 100 means 92 bytes of data.
    if (entry_length < 8 || entry_length > end - offset) return table;
    Entry entry;
    entry.position = offset;
    entry.revision = static_cast<uint16_t>(header[4] | (header[5] << 8));
    entry.type = static_cast<uint16_t>(header[6] | (header[7] << 8));
    entry.data.resize(entry_length - 8);
    if (!entry.data.empty() && !ReadExact(fd, entry.data.data(), entry.data.size(), offset + 8)) return table;
    table.entries.push_back(std::move(entry));
    offset += entry_length;
  }
  table.state = TableState::kPresent;
  return table;
}

TrustResult Verify(int fd, const std::string& ca_file) {
  TrustResult out;
  const Table table = ReadTable(fd);
  switch (table.state) {
    case TableState::kUnreadable:
      out.result = kCryptFileError;
      out.last_error = kCryptFileError;
      return out;
    case TableState::kAbsent:
      out.last_error = kTrustNoSignature;
      return out;
    case TableState::kDamaged:
      out.last_error = kTrustSubjectFormUnknown;
      return out;
    case TableState::kPresent:
      break;
  }
  const Entry* entry = FindSignature(table);
  if (entry == nullptr) {
    out.last_error = kTrustNoSignature;
    return out;
  }
  CmsPtr cms = ParseSignedData(*entry);
  if (!cms) {
    ERR_clear_error();
    out.last_error = kCryptAsn1BadTag;
    return out;
  }
  // The signed content: every byte before the table.
  std::string content(table.position, '\0');
  if (!content.empty() && !ReadExact(fd, content.data(), content.size(), 0)) {
    out.result = kCryptFileError;
    out.last_error = kCryptFileError;
    return out;
  }
  std::unique_ptr<X509_STORE, StoreDeleter> store(X509_STORE_new());
  if (!store) {
    out.result = kCryptSecuritySettings;
    out.last_error = kCryptSecuritySettings;
    return out;
  }
  if (!ca_file.empty()) X509_STORE_load_file(store.get(), ca_file.c_str());  // a missing store trusts nothing
  // Errors from a failed load must be gone before CMS_verify, since the loop over the queue below
  // decides between a chain failure and a bad digest.
  ERR_clear_error();
  // The chain must hold; the signer's key purpose is checked below (the library has no
  // code-signing purpose of its own).
  X509_STORE_set_purpose(store.get(), X509_PURPOSE_ANY);
  X509_STORE_set_verify_cb(store.get(), RecordChainError);
  // The BIO reads content in place without copying, so content must outlive it.
  BioPtr data(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
  t_chain_error = 0;
  // No extra certificates are passed, so the signer's must be inside the CMS structure. CMS_BINARY
  // stops line endings from being translated, which would change the digest.
  const int ok = CMS_verify(cms.get(), nullptr, store.get(), data.get(), nullptr, CMS_BINARY);
  if (ok == 1) {
    out.result = SignerMayCodeSign(cms.get()) ? kTrustSuccess : kCertWrongUsage;
    out.last_error = out.result;
    return out;
  }
  bool chain = false;
  while (unsigned long error = ERR_get_error()) {
    if (ERR_GET_LIB(error) == ERR_LIB_CMS && ERR_GET_REASON(error) == CMS_R_CERTIFICATE_VERIFY_ERROR) chain = true;
  }
  out.result = chain ? ChainResult(t_chain_error) : kTrustBadDigest;
  out.last_error = out.result;
  return out;
}

// Reads the name without verifying anything, so it is only what the certificate claims until
// Verify has succeeded. Only the first signer is considered, and on false the string is empty.
bool SignerOrganization(int fd, std::string* organization) {
  organization->clear();
  const Table table = ReadTable(fd);
  if (table.state != TableState::kPresent) return false;
  const Entry* entry = FindSignature(table);
  if (entry == nullptr) return false;
  CmsPtr cms = ParseSignedData(*entry);
  if (!cms) {
    ERR_clear_error();
    return false;
  }
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(cms.get());
  // Unlike the signer infos, this stack and its certificates are owned here and are both released
  // below.
  STACK_OF(X509)* certs = CMS_get1_certs(cms.get());
  bool found = false;
  if (signers && sk_CMS_SignerInfo_num(signers) > 0 && certs) {
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(signers, 0);
    for (int i = 0; i < sk_X509_num(certs) && !found; ++i) {
      X509* cert = sk_X509_value(certs, i);
      // Zero means the certificate matches the signer's identifier; the others are typically
      // issuers in the chain.
      if (CMS_SignerInfo_cert_cmp(signer, cert) != 0) continue;
      X509_NAME* subject = X509_get_subject_name(cert);
      const int index = X509_NAME_get_index_by_NID(subject, NID_organizationName, -1);
      if (index < 0) break;
      unsigned char* utf8 = nullptr;
      const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
      if (n >= 0) {
        organization->assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        found = true;
      }
      OPENSSL_free(utf8);
      break;
    }
  }
  sk_X509_pop_free(certs, X509_free);
  ERR_clear_error();
  return found;
}

}  // namespace platform::signature
