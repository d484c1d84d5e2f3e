// The archive format's 32-bit name hash and table cipher, with the constants they use.
//
// The values come from the generator of format_generator.h as archive/FORMAT.md writes down.
// The cipher obscures the stored tables; it is not encryption and protects nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zendra {

// NameHash types: the hash table's start slot, its two name checks, and the key of an
// enciphered member (computed over the file-name part of the member's name).
enum NameHashType : int {
  NAME_HASH_SLOT = 0,
  NAME_HASH_CHECK_A = 1,
  NAME_HASH_CHECK_B = 2,
  NAME_HASH_FILE_KEY = 3,
};

// The format's 5 x 256-word table: rows 0-3 serve the name hash types, row 4 the cipher.
inline constexpr int kFormatTableRows = 5;
inline constexpr int kCipherRow = 4;
uint32_t FormatTableWord(int row, uint8_t index);

// The keys the classic hash table and the packed hash-entry table (hash key), and the classic
// block table and the packed block table (block key) are enciphered with.
extern const uint32_t kHashTableKey;
extern const uint32_t kBlockTableKey;

// The hash of a zero-terminated name, folded: 'a'-'z' count as 'A'-'Z' and '/' as '\\'. A null
// name hashes as the empty name. type is one of NameHashType (0 to 3).
uint32_t NameHash(const char* name, int type);

// Transform length / 4 little-endian 32-bit words in place; trailing bytes stay as they are.
void EncipherTable(void* buffer, size_t length, uint32_t key);
void DecipherTable(void* buffer, size_t length, uint32_t key);

}  // namespace Zendra
