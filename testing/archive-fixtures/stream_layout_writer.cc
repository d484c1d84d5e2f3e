/*
 * Builds the whole stored text in memory first and slices it into part files afterwards, so damage
 * is applied once, before the cutting. Both kinds of damage leave the stored length unchanged, and
 * part boundaries with it.
 */
#include "testing/archive-fixtures/stream_layout_writer.h"

#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace archivefixtures {
namespace {

std::string UpperHexMd5(const char* data, size_t length) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data, length, digest, &size, EVP_md5(), nullptr);
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[digest[i] >> 4];
    out += kDigits[digest[i] & 15];
  }
  return out;
}

}  // namespace

std::string StoredStreamBytes(const std::string& data, uint32_t blockSize, const StreamLayoutDamage& damage) {
  std::string stored;
  // blockSize must be above zero, as it is the step. The last block may be shorter, and empty data
  // gives no blocks.
  for (size_t at = 0, block = 0; at < data.size(); at += blockSize, ++block) {
    const size_t n = std::min<size_t>(blockSize, data.size() - at);
    std::string digest = UpperHexMd5(data.data() + at, n);
    std::string bytes = data.substr(at, n);
    if (damage.dataByte >= 0 && static_cast<size_t>(damage.dataByte) >= at &&
        static_cast<size_t>(damage.dataByte) < at + n) {
      // The digest was taken above from the unchanged bytes, so it no longer matches this block.
      bytes[damage.dataByte - at] ^= 0x5A;
    }
    // Either choice differs from the old character and is still a hexadecimal digit.
    if (damage.digestOf == static_cast<int64_t>(block)) digest[7] = digest[7] == '0' ? '1' : '0';
    stored += bytes;
    stored += digest;
  }
  return stored;
}

int WriteStreamParts(const std::string& path, const std::string& data, uint32_t blockSize, uint32_t partSize,
                     const StreamLayoutDamage& damage) {
  const std::string stored = StoredStreamBytes(data, blockSize, damage);
  // With partSize 1024 and blockSize 256 a part holds 1024 + 4 * 32 = 1152 bytes, so each cut
  // falls after a digest.
  const size_t partBytes = partSize + (partSize / blockSize) * 32;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  int parts = 0;
  for (size_t at = 0; at < stored.size(); at += partBytes, ++parts) {
    std::ofstream out(path + "." + std::to_string(parts), std::ios::binary | std::ios::trunc);
    out.write(stored.data() + at, static_cast<std::streamsize>(std::min(partBytes, stored.size() - at)));
    if (!out) throw std::runtime_error("cannot write " + path + "." + std::to_string(parts));
  }
  return parts;
}

}  // namespace archivefixtures
