/*
 * Makes a ZBSDIFF1 patch that turns a base into a target, and makes edited inputs to try it on.
 * MakeZbsdiff runs the whole path: FindMatches pairs stretches of the target with the base,
 * DiffParts turns these into control triplets with diff and extra bytes, and EncodeZbsdiff
 * compresses the three sections and puts them behind the header. The matches must stay in target
 * order without overlap, because the triplets rebuild the target front to back. The steps from
 * DiffParts on can also be called singly, with parts made by hand.
 */
#include "testing/content-fixtures/patch_writer.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

namespace fixtures {

// Writes exactly 8 bytes at p, lowest first, with the sign in the top bit of the last: -2 becomes
// 02, six zero bytes, 80.
void PutSignMagnitude(uint8_t* p, int64_t value) {
  // Negates in unsigned arithmetic, since negating the lowest int64_t as a signed value would
  // overflow.
  uint64_t magnitude = value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(magnitude >> (8 * i));
  if (value < 0) p[7] |= 0x80;
}

Bytes ZlibCompress(const Bytes& data, int level) {
  z_stream z{};
  deflateInit(&z, level);
  // Sized for the worst case up front, so the loop never has to grow the buffer. The bound depends
  // on the settings made by deflateInit, which must run first.
  Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<Bytef*>(data.data());
  z.next_out = out.data();
  // In pieces: avail_in is 32 bits wide.
  size_t left = data.size();
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    const uInt piece = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    z.avail_in = piece;
    z.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - z.total_out, 1u << 30));
    // Z_FINISH goes with the piece that holds all remaining input, and the loop runs until zlib
    // reports the end of the stream. Empty data finishes at once, with a piece of 0 bytes.
    r = deflate(&z, piece == left ? Z_FINISH : Z_NO_FLUSH);
    // Counts what deflate really consumed; input it left is offered again, as zlib has advanced
    // next_in only past the used part.
    left -= piece - z.avail_in;
  }
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

Bytes ControlBytes(const std::vector<ZbsdiffTriplet>& control) {
  Bytes out(control.size() * 24);
  for (size_t i = 0; i < control.size(); ++i) {
    // Triplet i starts at byte 24 * i: for i = 2, diff is at 48, extra at 56 and seek at 64.
    PutSignMagnitude(&out[i * 24], control[i].diff);
    PutSignMagnitude(&out[i * 24 + 8], control[i].extra);
    PutSignMagnitude(&out[i * 24 + 16], control[i].seek);
  }
  return out;
}

// The extra section's size is not stored: it is what follows the first two sections. newSize is
// written as given, without a check against the sections.
Bytes AssembleZbsdiff(const Bytes& controlZ, const Bytes& diffZ, const Bytes& extraZ, int64_t newSize) {
  Bytes out(32);
  std::memcpy(out.data(), "ZBSDIFF1", 8);
  PutSignMagnitude(&out[8], static_cast<int64_t>(controlZ.size()));
  PutSignMagnitude(&out[16], static_cast<int64_t>(diffZ.size()));
  PutSignMagnitude(&out[24], newSize);
  out.insert(out.end(), controlZ.begin(), controlZ.end());
  out.insert(out.end(), diffZ.begin(), diffZ.end());
  out.insert(out.end(), extraZ.begin(), extraZ.end());
  return out;
}

Bytes EncodeZbsdiff(const ZbsdiffParts& parts, int level) {
  return AssembleZbsdiff(ZlibCompress(ControlBytes(parts.control), level), ZlibCompress(parts.diff, level),
                         ZlibCompress(parts.extra, level), parts.newSize);
}

namespace {

constexpr size_t kHashLength = 16;  // bytes a match must share exactly to be found
constexpr size_t kIndexStep = 8;    // base positions indexed
constexpr uint64_t kPrime = 0x100000001B3ull;

// A polynomial hash modulo 2^64. The first byte carries the highest power, kPrime^15, which lets
// FindMatches take it out again when the window slides. p must have kHashLength readable bytes.
uint64_t HashAt(const uint8_t* p) {
  uint64_t h = 0;
  for (size_t i = 0; i < kHashLength; ++i) h = h * kPrime + p[i];
  return h;
}

// Pairs a stretch of the target with an equally long one of the base. Once extended, the two may
// differ in some bytes.
struct Match {
  size_t target;
  size_t base;
  size_t length;
};

// Extends a match past its exact part while the bytes that agree outweigh those that do not
// (each agreeing byte +1, each other -1): the length with the best score.
size_t ExtendApproximately(const Bytes& base, const Bytes& target, const Match& m) {
  long score = 0, best = 0;
  size_t bestLength = m.length;
  for (size_t k = m.length; m.target + k < target.size() && m.base + k < base.size();) {
    score += base[m.base + k] == target[m.target + k] ? 1 : -1;
    ++k;
    // Strictly greater, so a tie keeps the shorter length. One differing byte followed by three
    // equal ones scores -1, 0, 1, 2 and the match grows by 4; followed by a single equal one it
    // scores -1, 0 and does not grow.
    if (score > best) {
      best = score;
      bestLength = k;
    } else if (score < best - 64) {
      // More than 64 below the best score, a later recovery is not looked for, which bounds the
      // work past the end of a real match.
      break;
    }
  }
  return bestLength;
}

std::vector<Match> FindMatches(const Bytes& base, const Bytes& target) {
  std::vector<Match> matches;
  if (base.size() < kHashLength || target.size() < kHashLength) return matches;
  // Doubles the table from 1024 slots until it has two per indexed position, up to 2^30. A 64 KiB
  // base gives 65536 / 8 * 2 = 16384 slots, so 14 bits.
  unsigned bits = 10;
  while ((size_t{1} << bits) < base.size() / kIndexStep * 2 && bits < 30) ++bits;
  const auto bucket = [bits](uint64_t h) { return (h * 0x9E3779B97F4A7C15ull) >> (64 - bits); };
  std::vector<uint32_t> table(size_t{1} << bits, 0);  // base position + 1, the first one seen
  // The base is indexed at multiples of 8 but the target is tried at each byte. A shared run of 7
  // + 16 = 23 bytes therefore contains an indexed window wherever it starts.
  for (size_t i = 0; i + kHashLength <= base.size(); i += kIndexStep) {
    uint32_t& slot = table[bucket(HashAt(&base[i]))];
    // 0 marks a free slot, hence the + 1. Later positions with the same bucket are dropped.
    if (!slot) slot = static_cast<uint32_t>(i + 1);
  }
  uint64_t top = 1;  // kPrime to the power kHashLength - 1
  for (size_t i = 1; i < kHashLength; ++i) top *= kPrime;

  // End of the last match in the target. Growing backwards stops here, which keeps matches from
  // overlapping.
  size_t covered = 0;
  size_t t = 0;
  bool rolling = false;
  uint64_t h = 0;
  while (t + kHashLength <= target.size()) {
    if (!rolling) {
      h = HashAt(&target[t]);
      rolling = true;
    }
    const uint32_t c = table[bucket(h)];
    // The hash is just a hint, as different windows can share a bucket; the bytes decide.
    if (c && std::memcmp(&base[c - 1], &target[t], kHashLength) == 0) {
      Match m{t, c - 1, kHashLength};
      // Picks up equal bytes ahead of the window, which were passed over because the base window
      // there was not indexed.
      while (m.target > covered && m.base > 0 && base[m.base - 1] == target[m.target - 1]) {
        --m.target;
        --m.base;
        ++m.length;
      }
      while (m.target + m.length < target.size() && m.base + m.length < base.size() &&
             base[m.base + m.length] == target[m.target + m.length]) {
        ++m.length;
      }
      m.length = ExtendApproximately(base, target, m);
      matches.push_back(m);
      covered = t = m.target + m.length;
      // The scan jumps past the match, so the hash cannot be rolled and is computed afresh.
      rolling = false;
      continue;
    }
    // Takes out the byte leaving the window, shifts the rest up one power and adds the byte
    // entering. Unsigned wraparound keeps the result equal to HashAt at t + 1.
    if (t + kHashLength < target.size()) h = (h - target[t] * top) * kPrime + target[t + kHashLength];
    ++t;
  }
  return matches;
}

}  // namespace

ZbsdiffParts DiffParts(const Bytes& base, const Bytes& target) {
  ZbsdiffParts p;
  p.newSize = static_cast<int64_t>(target.size());
  if (target.empty()) return p;
  const std::vector<Match> matches = FindMatches(base, target);
  size_t diffTotal = 0;
  for (const auto& m : matches) diffTotal += m.length;
  p.diff.reserve(diffTotal);
  // Cannot wrap below zero, since matches do not overlap and lie within the target.
  p.extra.reserve(target.size() - diffTotal);
  const auto addExtra = [&](size_t from, size_t to) {
    p.extra.insert(p.extra.end(), target.begin() + static_cast<long>(from), target.begin() + static_cast<long>(to));
  };
  // Bytes ahead of the first match are extra; the seek brings the base to the match.
  if (matches.empty() || matches[0].target > 0 || matches[0].base > 0) {
    // Without a match the whole target goes out as extra in a single triplet. A first match at 0
    // in both inputs needs no leading triplet.
    const size_t end = matches.empty() ? target.size() : matches[0].target;
    const int64_t seek = matches.empty() ? 0 : static_cast<int64_t>(matches[0].base);
    p.control.push_back({0, static_cast<int64_t>(end), seek});
    addExtra(0, end);
  }
  for (size_t i = 0; i < matches.size(); ++i) {
    const Match& m = matches[i];
    for (size_t k = 0; k < m.length; ++k) {
      // The difference wraps modulo 256: base 0xF0 and target 0x05 give 0x15, and 0xF0 + 0x15
      // gives 0x05 back. Equal bytes become zeros, which compress well.
      p.diff.push_back(static_cast<uint8_t>(target[m.target + k] - base[m.base + k]));
    }
    const size_t tEnd = m.target + m.length;
    // The applier's base position after the diff bytes.
    const int64_t basePos = static_cast<int64_t>(m.base + m.length);
    const bool last = i + 1 == matches.size();
    const size_t gapEnd = last ? target.size() : matches[i + 1].target;
    // From the end of this match to the start of the next: ending at base 500 with the next at
    // base 100 gives -400.
    const int64_t seek = last ? 0 : static_cast<int64_t>(matches[i + 1].base) - basePos;
    // The diff and extra lengths of all triplets add up to newSize.
    p.control.push_back({static_cast<int64_t>(m.length), static_cast<int64_t>(gapEnd - tEnd), seek});
    addExtra(tEnd, gapEnd);
  }
  return p;
}

Bytes MakeZbsdiff(const Bytes& base, const Bytes& target, int level) {
  return EncodeZbsdiff(DiffParts(base, target), level);
}

Bytes EditedCopy(const Bytes& data, uint32_t seed) {
  Bytes out = data;
  if (out.empty()) return out;
  // Each pick below reads four bytes of its own, at 0, 4, 8, 12 and 16, so the choices do not
  // share random bytes.
  const Bytes r = PseudoRandomBytes(seed, 64);
  const auto pick = [&](size_t i, size_t range) {
    const size_t v = size_t{r[i]} << 24 | size_t{r[i + 1]} << 16 | size_t{r[i + 2]} << 8 | r[i + 3];
    return range ? v % range : 0;
  };
  // Scattered changes.
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 7;
  for (size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Adds 1 to 255, so a chosen byte never keeps its value.
    if (x % 100 == 0) out[i] = static_cast<uint8_t>(out[i] + 1 + (x >> 32) % 255);
  }
  // A run removed, a run inserted, and a block moved to the front.
  const size_t n = out.size();
  // Removes at least one byte and at most n / 50 + 1 (1311 for 64 KiB), clipped at the end of the
  // data.
  const size_t cut = pick(0, n), cutLength = std::min(n - cut, 1 + pick(4, n / 50 + 1));
  out.erase(out.begin() + static_cast<long>(cut), out.begin() + static_cast<long>(cut + cutLength));
  const Bytes inserted = PseudoRandomBytes(seed + 1, 1 + pick(8, n / 50 + 1));
  // The + 1 allows an insertion after the last byte.
  const size_t at = pick(12, out.size() + 1);
  out.insert(out.begin() + static_cast<long>(at), inserted.begin(), inserted.end());
  if (out.size() > 64) {
    // Starts in the second half, so moving the block to the front makes a match whose base lies
    // far ahead of its neighbour's.
    const size_t from = out.size() / 2 + pick(16, out.size() / 2), length = std::min(out.size() - from, n / 20 + 1);
    Bytes moved(out.begin() + static_cast<long>(from), out.begin() + static_cast<long>(from + length));
    out.erase(out.begin() + static_cast<long>(from), out.begin() + static_cast<long>(from + length));
    out.insert(out.begin(), moved.begin(), moved.end());
  }
  return out;
}

// A patch made against this base fits no other, so changing the seed or size invalidates stored
// ones.
Bytes PatchFuzzBase() { return PseudoRandomBytes(4242, 65536); }

}  // namespace fixtures
