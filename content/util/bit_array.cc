/*
 * Sets, searches and combines bits packed most significant first. Ranges of eight bits or more are
 * split into a ragged head, whole bytes and a ragged tail, so the middle goes a byte at a time;
 * shorter ones go bit by bit. No function checks the array's length, so callers must keep indexes
 * and counts inside it.
 */
#include "content/util/bit_array.h"

namespace quarn {

uint8_t BitArraySet(uint8_t* bits, size_t index, bool value) {
  const uint8_t mask = static_cast<uint8_t>(0x80 >> (index % 8));
  uint8_t& byte = bits[index / 8];
  byte = value ? static_cast<uint8_t>(byte | mask) : static_cast<uint8_t>(byte & ~mask);
  return byte;
}

void BitArraySetRange(uint8_t* bits, size_t first, size_t end, bool value) {
  if (end <= first) return;
  // From 8 bits on, end lies in a later byte than first, so the head and tail masks below never
  // meet in one byte.
  if (end - first <= 7) {
    for (size_t i = first; i < end; ++i) BitArraySet(bits, i, value);
    return;
  }
  const size_t firstByte = first / 8;
  const size_t lastByte = end / 8;  // the byte holding end, partial or past the range
  const unsigned head = first % 8;
  if (value) {
    bits[firstByte] |= static_cast<uint8_t>(0xff >> head);
  } else {
    bits[firstByte] &= static_cast<uint8_t>(0xff << (8 - head));
  }
  for (size_t i = firstByte + 1; i < lastByte; ++i) bits[i] = value ? 0xff : 0x00;
  const unsigned tail = end % 8;
  // With tail 0, lastByte is outside the range and perhaps past the array, so it must stay
  // untouched.
  if (tail != 0) {
    if (value) {
      bits[lastByte] |= static_cast<uint8_t>(0xff << (8 - tail));
    } else {
      bits[lastByte] &= static_cast<uint8_t>(0xff >> tail);
    }
  }
}

size_t BitArrayFind(const uint8_t* bits, size_t first, size_t end, bool value) {
  if (end <= first) return end;
  if (end - first < 8) {
    for (size_t i = first; i < end; ++i) {
      if (BitArrayGet(bits, i) == value) return i;
    }
    return end;
  }
  size_t i = first;
  for (; i % 8 != 0; ++i) {
    if (BitArrayGet(bits, i) == value) return i;
  }
  const uint8_t skip = value ? 0x00 : 0xff;
  const size_t wholeEnd = end / 8;
  // At least 8 bits were asked for, so i has not passed end and the count cannot wrap below zero.
  if (const uint8_t* p = FindDifferingByte(bits + i / 8, skip, wholeEnd - i / 8)) {
    size_t base = static_cast<size_t>(p - bits) * 8;
    // This byte holds a match, so if bits 0 to 6 fail, it is bit 7.
    for (size_t k = 0; k < 7; ++k) {
      if (BitArrayGet(bits, base + k) == value) return base + k;
    }
    return base + 7;
  }
  for (i = wholeEnd * 8; i < end; ++i) {
    if (BitArrayGet(bits, i) == value) return i;
  }
  return end;
}

const uint8_t* FindDifferingByte(const uint8_t* bytes, uint8_t value, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (bytes[i] != value) return bytes + i;
  }
  return nullptr;
}

void AndBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = a[i] & b[i];
}

void OrBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t length) {
  for (size_t i = 0; i < length; ++i) out[i] = a[i] | b[i];
}

}  // namespace quarn
