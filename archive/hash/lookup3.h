// The lookup3 hash (published in the public domain as hashlittle2) and the 64-bit name hash of
// the packed tables and the digest index.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Zendra {

// lookup3's hashlittle2: two 32-bit hashes of the key in one pass. *primary and *secondary are
// the seeds in and the hashes out. The result does not depend on the key's alignment.
void HashLittle2(const void* key, size_t length, uint32_t* primary, uint32_t* secondary);

// HashLittle2 with seeds 2 (primary) and 1 (secondary): (secondary << 32) | primary.
uint64_t Lookup3Hash64(const void* key, size_t length);

// Names are folded before hashing: at most 259 bytes, 'A'-'Z' to lower case, '/' to '\\'. A null
// name hashes as the empty name.
inline constexpr size_t kMaxHashedNameLength = 259;
uint64_t NameHash64(const char* name);

}  // namespace Zendra
