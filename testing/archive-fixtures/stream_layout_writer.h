// Test-only writer of the servers' layout of streamed files, from the layout alone (no library
// code, OpenSSL's MD5): the data cut into blocks of B bytes, each followed by the 32 upper-case
// hexadecimal characters of its MD5, and these stored bytes cut into part files of
// P = G + (G / B) × 32 bytes named "NAME.0", "NAME.1", ...
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace archivefixtures {

struct StreamLayoutDamage {
  int64_t dataByte = -1;  // a data offset whose stored byte is changed
  int64_t digestOf = -1;  // a block whose digest text gets one wrong character
};

// The stored bytes of the whole file (blocks and digests), before they are cut into parts.
std::string StoredStreamBytes(const std::string& data, uint32_t blockSize, const StreamLayoutDamage& damage = {});
// Writes the part files of `data` as `path`.0, `path`.1, ... (folders made); returns their
// number. Throws std::runtime_error when a file cannot be written.
int WriteStreamParts(const std::string& path, const std::string& data, uint32_t blockSize, uint32_t partSize,
                     const StreamLayoutDamage& damage = {});

}  // namespace archivefixtures
