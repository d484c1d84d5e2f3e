/*
 * Allocates chunk bitfields and tests, changes, searches and digests them. Single-bit and range
 * changes share one loop that masks a byte at a time, and both searches share another. These loops
 * clamp to bitCount, so an index outside the field reads as clear and changes nothing. Each byte
 * is updated atomically by itself, but a range over several bytes does not change as one step.
 */
#include "archive/partial/bitfield.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <vector>

#include "archive/hash/md5.h"
#include "base/memory/memory.h"

namespace Halvorn::Storage {
namespace {

uint8_t Load(const Bitfield& b, int32_t byte) {
  return std::atomic_ref<uint8_t>(b.data[byte]).load(std::memory_order_relaxed);
}

// Mask of bits [lo, hi) of one byte (0 <= lo <= hi <= 8).
uint8_t ByteMask(int lo, int hi) { return static_cast<uint8_t>(((1u << hi) - 1u) & ~((1u << lo) - 1u)); }

// Searching for a clear bit inverts the byte, so both searches look for a set one. In a full
// 10-bit field, FindClear(3, 10) finds nothing in byte 0; byte 1 inverts to 0xFC and gives hit 10,
// a padding bit, which the limit check turns into end.
template <bool kWantSet>
int32_t FindBit(const Bitfield& b, int32_t from, int32_t end) {
  const int32_t limit = std::min(end, b.bitCount);
  int32_t i = std::max(from, 0);
  while (i < limit) {
    const int32_t byte = i >> 3;
    uint8_t v = Load(b, byte);
    if (!kWantSet) v = static_cast<uint8_t>(~v);
    v &= ByteMask(i & 7, 8);
    if (v) {
      const int32_t hit = (byte << 3) + std::countr_zero(v);
      return hit < limit ? hit : end;
    }
    i = (byte + 1) << 3;
  }
  return end;
}

void Modify(Bitfield& b, int32_t first, int32_t last, bool set) {
  first = std::max(first, 0);
  last = std::min(last, b.bitCount - 1);
  for (int32_t i = first; i <= last;) {
    const int32_t byte = i >> 3;
    // For bits 5..17 the masks are 0xE0, 0xFF and 0x03: hi is 8 until the last byte, where it is
    // 17 - 16 + 1 = 2.
    const int hi = static_cast<int>(std::min<int32_t>(last - (byte << 3) + 1, 8));
    const uint8_t m = ByteMask(i & 7, hi);
    std::atomic_ref<uint8_t> ref(b.data[byte]);
    if (set) {
      ref.fetch_or(m, std::memory_order_relaxed);
    } else {
      ref.fetch_and(static_cast<uint8_t>(~m), std::memory_order_relaxed);
    }
    i = (byte + 1) << 3;
  }
}

}  // namespace

void* IBitfieldFactory::Reserved(void*, void*, void*, void* d) { return d; }

Bitfield* LocalBitfieldFactory::Create(int32_t bits) {
  if (bits < 0) return nullptr;
  auto* b = new Bitfield;
  b->bitCount = bits;
  // Widened first, since bits + 7 could overflow 32 bits. A field of 0 bits keeps data null.
  b->byteCount = static_cast<int32_t>((static_cast<int64_t>(bits) + 7) >> 3);
  b->free = &Halvorn::Memory::Free;
  if (b->byteCount > 0) {
    void* p = nullptr;
    if (!Halvorn::Memory::AllocateTagged(&p, static_cast<uint64_t>(b->byteCount), "Storage::Bitfield",
                                         Halvorn::Memory::kFillZero) ||
        !p) {
      delete b;
      return nullptr;
    }
    b->allocation = p;
    b->data = static_cast<uint8_t*>(p);
  }
  return b;
}

void LocalBitfieldFactory::Destroy(Bitfield* b) {
  if (!b) return;
  if (b->allocation && b->free) b->free(b->allocation);
  delete b;
}

LocalBitfieldFactory& GetLocalBitfieldFactory() {
  static LocalBitfieldFactory factory;
  return factory;
}

namespace Bits {

bool Test(const Bitfield& b, int32_t i) {
  if (i < 0 || i >= b.bitCount) return false;
  return (Load(b, i >> 3) >> (i & 7)) & 1;
}

void Set(Bitfield& b, int32_t i) { Modify(b, i, i, true); }
void Clear(Bitfield& b, int32_t i) { Modify(b, i, i, false); }
void SetRange(Bitfield& b, int32_t first, int32_t last) { Modify(b, first, last, true); }
void ClearRange(Bitfield& b, int32_t first, int32_t last) { Modify(b, first, last, false); }

int32_t FindClear(const Bitfield& b, int32_t from, int32_t end) { return FindBit<false>(b, from, end); }
int32_t FindSet(const Bitfield& b, int32_t from, int32_t end) { return FindBit<true>(b, from, end); }

int64_t Count(const Bitfield& b) {
  int64_t n = 0;
  // Counts whole bytes, so padding bits must be zero for the answer to be right.
  for (int32_t i = 0; i < b.byteCount; ++i) n += std::popcount(Load(b, i));
  return n;
}

void CopyBytes(const Bitfield& b, int32_t first, int32_t count, uint8_t* out) {
  for (int32_t i = 0; i < count; ++i) out[i] = Load(b, first + i);
}

void ClearPadding(Bitfield& b) {
  // With 10 bits the mask is 0x03. A multiple of 8 has no padding, and an empty field never
  // reaches index -1.
  if (b.bitCount & 7) {
    std::atomic_ref<uint8_t>(b.data[b.byteCount - 1]).fetch_and(ByteMask(0, b.bitCount & 7), std::memory_order_relaxed);
  }
}

void Digest(const Bitfield& b, uint8_t digest[16]) {
  std::vector<uint8_t> bytes(static_cast<size_t>(b.byteCount));
  CopyBytes(b, 0, b.byteCount, bytes.data());
  Zendra::Md5Digest(digest, bytes.data(), bytes.size());
}

}  // namespace Bits
}  // namespace Halvorn::Storage
