// MD5 over data that arrives in pieces (OpenSSL's digest, as the fixture writers use it).
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace contentnetwork {

class Md5Stream {
 public:
  Md5Stream() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5Stream() { EVP_MD_CTX_free(ctx_); }
  Md5Stream(const Md5Stream&) = delete;
  Md5Stream& operator=(const Md5Stream&) = delete;

  void Update(const uint8_t* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
  std::vector<uint8_t> Final() {
    std::vector<uint8_t> digest(16);
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_, digest.data(), &n);
    return digest;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace contentnetwork
