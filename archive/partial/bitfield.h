// The chunk bitfield of a partial file: bit i (least significant bit first within its byte) is
// set when chunk i is present locally. Bits are set and cleared with atomic byte operations, so
// writers of different chunks in one byte never lose each other's bits, and every read of the
// bits is an atomic byte load.
#pragma once

#include <cstdint>

namespace Halvorn::Storage {

struct Bitfield {
  uint8_t* data = nullptr;  // byteCount bytes, zero-filled at creation
  int32_t bitCount = 0;
  int32_t byteCount = 0;  // (bitCount + 7) >> 3
  void* allocation = nullptr;
  void (*free)(void* allocation) = nullptr;
};

// Makes and destroys bitfields.
class IBitfieldFactory {
 public:
  virtual ~IBitfieldFactory() = default;
  // Has no caller; answers its fourth argument.
  virtual void* Reserved(void* a, void* b, void* c, void* d);
  // A zero bitfield of `bits` bits (null for a negative count or when no memory can be had).
  virtual Bitfield* Create(int32_t bits) = 0;
  // Frees the bitfield's allocation and the object; null does nothing.
  virtual void Destroy(Bitfield* bitfield) = 0;
};

// The factory over the base allocator.
class LocalBitfieldFactory final : public IBitfieldFactory {
 public:
  Bitfield* Create(int32_t bits) override;
  void Destroy(Bitfield* bitfield) override;
};
LocalBitfieldFactory& GetLocalBitfieldFactory();

namespace Bits {

bool Test(const Bitfield& b, int32_t i);
void Set(Bitfield& b, int32_t i);
void Clear(Bitfield& b, int32_t i);
// Bits first..last inclusive (clamped to the field; nothing when first > last).
void SetRange(Bitfield& b, int32_t first, int32_t last);
void ClearRange(Bitfield& b, int32_t first, int32_t last);
// The first clear (set) bit in [from, end), or end; whole bytes are skipped at once.
int32_t FindClear(const Bitfield& b, int32_t from, int32_t end);
int32_t FindSet(const Bitfield& b, int32_t from, int32_t end);
// Set bits of the whole field.
int64_t Count(const Bitfield& b);
// Copies bytes [first, first + count) of the field with atomic loads.
void CopyBytes(const Bitfield& b, int32_t first, int32_t count, uint8_t* out);
// Clears the bits of the last byte beyond bitCount (stored files may carry any value there).
void ClearPadding(Bitfield& b);
// MD5 of the field's bytes.
void Digest(const Bitfield& b, uint8_t digest[16]);

}  // namespace Bits
}  // namespace Halvorn::Storage
