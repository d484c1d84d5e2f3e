#pragma once

// A code-signing test PKI made with the openssl command: a root CA and a code-signing
// certificate it issued for the expected organisation ("Halvorn"), fresh keys each time. What
// tests and the demo sign their programs with and trust.

#include <string>

namespace codesign {

struct CodeSigningPki {
  std::string root_cert;  // the CA: what the trust store holds
  std::string key;        // the signer's key and certificate
  std::string cert;
};

// Writes the PKI's files into `dir` (root.pem, root.key, leaf.key, leaf.pem); false when the
// openssl command failed.
bool MakeCodeSigningPki(const std::string& dir, CodeSigningPki* pki);

}  // namespace codesign
