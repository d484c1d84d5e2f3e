/*
 * Runs quarn::Decoder over frames built in memory by framewriter, whole and damaged, and compares
 * decoded bytes, result codes and consumed counts with what the source data calls for. A typical
 * case makes data with Sample, describes blocks with Spec, Blocks or Encrypted, has framewriter
 * encode them and hands the bytes to Feed, which plays the caller's loop and returns an Outcome.
 * Encrypted blocks decode because the writer and TestKeys share one key and its name. A key has to
 * be set before the first input, since the decoder refuses it afterwards. Data errors stick to a
 * decoder, so each damaged frame gets a fresh one.
 */
#include "content/frames/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "content/core/test_log_capture.h"
#include "content/frames/frame_format.h"
#include "content/keys/key_service.h"
#include "testing/frame-writer/frame_writer.h"

namespace quarn {
namespace {

using framewriter::BlockSpec;
using framewriter::Bytes;
using framewriter::Frame;

// Encrypted writes this name and kKey into its specs and TestKeys looks the key up by the same
// name, so both sides must change together. The encryption header test also derives its byte
// offsets from the sizes of kKeyName and kIv.
const Bytes kKeyName = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
const Bytes kKey = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
const Bytes kIv = {1, 2, 3, 4, 5, 6, 7, 8};

// Key service backed by a map that a test may edit: clearing keys turns the key of an encrypted
// block into an unknown one. Lookups do not change the map, so the thread test can share one
// instance without a lock.
class TestKeys : public IKeyService {
 public:
  uint32_t GetKey(const void* id, size_t idSize, void* destination, size_t capacity, uint32_t) override {
    auto it = keys.find(Bytes(static_cast<const uint8_t*>(id), static_cast<const uint8_t*>(id) + idSize));
    if (it == keys.end()) return 0;
    // The copy is cut to the caller's capacity, but the return value is the full key size either
    // way. A null destination therefore just asks for the size, and 0 means the name is unknown.
    if (destination) std::memcpy(destination, it->second.data(), std::min(capacity, it->second.size()));
    return static_cast<uint32_t>(it->second.size());
  }
  std::map<Bytes, Bytes> keys{{kKeyName, kKey}};
};

// Text-like data that compresses, with some noise so that blocks differ.
Bytes Sample(size_t size, uint32_t seed = 1) {
  // The standard fixes the output of mt19937 for a given seed, so a failing case sees the same
  // random draws on the next run.
  std::mt19937 rng(seed);
  static const char* const kWords[] = {"frame ", "block ", "table ", "stream ", "key ", "offset ", "\n"};
  Bytes out;
  while (out.size() < size) {
    // About one draw in eight adds a single random byte instead of a word, which breaks up the
    // repeats the codecs would otherwise find.
    if (rng() % 8 == 0) {
      out.push_back(static_cast<uint8_t>(rng()));
    } else {
      const char* w = kWords[rng() % 7];
      out.insert(out.end(), w, w + std::strlen(w));
    }
  }
  // The last word may run past the requested size; cutting it here makes the length exact, which
  // the size checks rely on.
  out.resize(size);
  return out;
}

// The shift of 10 asks for LZ4 blocks of 1 << 10 = 1024 decoded bytes, so even a sample of a few
// thousand bytes spans several of them and exercises the links between blocks.
BlockSpec Spec(char mode, size_t size = 0) {
  BlockSpec b;
  b.mode = mode;
  b.size = size;
  b.lz4Shift = 10;
  return b;
}

// Wraps a block spec in an encrypted one. The decoded size moves to the outer spec, which is why
// it is read from inner before inner.size is cleared; a caller that changes the size later needs
// to touch the outer block alone.
BlockSpec Encrypted(char cipher, BlockSpec inner) {
  BlockSpec b = Spec('E', inner.size);
  b.cipher = cipher;
  b.keyName = kKeyName;
  b.key = kKey;
  b.iv = kIv;
  inner.size = 0;
  b.inner.push_back(inner);
  return b;
}

// What one Feed run saw. A hard error ends the run and lands in result, while "not verified" is
// soft and is kept in its own flag. A stuck run leaves result at E_SUCCESS, so a test for progress
// has to look at stuck as well.
struct Outcome {
  Result result = E_SUCCESS;
  Bytes out;
  bool stuck = false;
  bool notVerified = false;
};

// Feeds input from start in chunks; collects output in pieces of outCap (none: discarded,
// counted as zeros).
Outcome Feed(Decoder* d, const Bytes& in, size_t chunk, size_t outCap, bool discard, uint32_t flags,
             uint64_t start = 0) {
  Outcome o;
  // start must not lie beyond the input: in.size() - pos below is unsigned and would wrap.
  size_t pos = static_cast<size_t>(start);
  Bytes buf(outCap);
  // The bound turns a decoder that keeps reporting progress without ever finishing into a stuck
  // outcome instead of a hanging test.
  for (int guard = 0; guard < 20'000'000; ++guard) {
    const size_t n = std::min(chunk, in.size() - pos);
    // DECODE_LAST goes with each call whose chunk reaches the end of the input, including the
    // later calls with n == 0 that just drain output still held by the decoder.
    const uint32_t f = flags | (pos + n == in.size() ? DECODE_LAST : 0);
    // Both counts go in as limits and come back as amounts: c as bytes offered then taken, p as
    // room then bytes made.
    size_t c = n, p = outCap;
    const Result r = d->Decode(in.data() + pos, &c, discard ? nullptr : buf.data(), &p, f);
    if (discard) {
      o.out.insert(o.out.end(), p, 0);
    } else {
      o.out.insert(o.out.end(), buf.begin(), buf.begin() + p);
    }
    // The decoder may take less than it was offered, for example when the output fills up, so the
    // next chunk starts at the first byte not taken.
    pos += c;
    if (r == E_NOT_VERIFIED) {
      o.notVerified = true;
    } else if (r != E_SUCCESS) {
      o.result = r;
      return o;
    }
    // A call that neither takes nor makes anything ends the run. With n == 0 the input was used up
    // and this is the normal end; with input still on offer the decoder has stalled.
    if (c == 0 && p == 0) {
      if (n != 0) o.stuck = true;
      return o;
    }
  }
  o.stuck = true;
  return o;
}

// Releases the decoder at the end of the scope, which matters because a failing ASSERT returns
// from the test at once and would skip a Release written at its end.
struct DecoderPtr {
  explicit DecoderPtr(Decoder* d) : d(d) {}
  ~DecoderPtr() { Decoder::Release(d); }
  Decoder* operator->() const { return d; }
  Decoder* get() const { return d; }
  Decoder* d;
};

// Makes a frame decoder that knows the frame's key and encoded size. Passing 0 as cSize leaves the
// decoded size unstated, so it is not checked. EXPECT is used because ASSERT works only in
// functions returning void.
DecoderPtr KeyedDecoder(const Frame& f, uint64_t cSize, IKeyService* keys) {
  DecoderPtr d(Decoder::CreateFrameDecoder(keys, 0));
  EXPECT_EQ(d->SetEKey(f.ekey.data(), 16, f.bytes.size(), cSize), E_SUCCESS);
  return d;
}

// One named way of cutting data of a given size into blocks. The member is a plain function
// pointer, so the lambdas in kModes must not capture anything.
struct ModeCase {
  const char* name;
  std::vector<BlockSpec> (*blocks)(size_t size);
};

// Splits size over count copies of b, the last taking the remainder: 20000 bytes in 3 blocks give
// 6666, 6666 and 6668. count must not be 0.
std::vector<BlockSpec> Blocks(BlockSpec b, size_t size, size_t count) {
  std::vector<BlockSpec> out;
  for (size_t i = 0; i < count; ++i) {
    b.size = i + 1 < count ? size / count : size - (count - 1) * (size / count);
    out.push_back(b);
  }
  return out;
}

const ModeCase kModes[] = {
    {"plain", [](size_t s) { return Blocks(Spec('N'), s, 3); }},
    {"zlib", [](size_t s) { return Blocks(Spec('Z'), s, 3); }},
    {"lz4", [](size_t s) { return Blocks(Spec('4'), s, 3); }},
    {"salsa20_zlib", [](size_t s) { return Blocks(Encrypted('S', Spec('Z')), s, 3); }},
    {"salsa20_lz4", [](size_t s) { return Blocks(Encrypted('S', Spec('4')), s, 3); }},
    {"arc4_zlib", [](size_t s) { return Blocks(Encrypted('A', Spec('Z')), s, 3); }},
    {"arc4_plain", [](size_t s) { return Blocks(Encrypted('A', Spec('N')), s, 3); }},
    {"nested",
     [](size_t s) {
       BlockSpec f = Spec('F');
       f.inner = {Spec('Z', s / 6), Spec('4', 0)};
       std::vector<BlockSpec> out = Blocks(f, s, 3);
       // The inner sizes depend on the outer block's final size, which is known only after the
       // split. For 20000 bytes the outer blocks hold 6666, 6666 and 6668, so their zlib parts
       // become 3333, 3333 and 3334 and the LZ4 part with size 0 covers the rest.
       for (auto& b : out) b.inner[0].size = b.size / 2;
       return out;
     }},
};

// Turns a list of blocks into one block over the whole data, for frames written without a block
// table.
std::vector<BlockSpec> Single(std::vector<BlockSpec> blocks, size_t size) {
  BlockSpec b = blocks[0];
  b.size = size;
  // The copied spec still has the zlib part of a third of the data. For 20000 bytes that is 3333,
  // and it becomes 10000 here so that both inner codecs again get half.
  if (b.mode == 'F') b.inner[0].size = size / 2;
  return {b};
}

// Every mode, with and without a block table, fed in chunks of every size class and read into
// outputs of every size class (and discarded), decodes to the original and verifies.
TEST(DecoderRoundTrip, EveryModeChunkAndOutputSize) {
  TestKeys keys;
  const Bytes data = Sample(20000);
  for (const ModeCase& m : kModes) {
    for (bool table : {true, false}) {
      const auto blocks = table ? m.blocks(data.size()) : Single(m.blocks(data.size()), data.size());
      const Frame f = framewriter::WriteFrame(blocks, table, data.data(), data.size());
      // One byte stops the decoder inside each header field, 7 falls out of step with the field
      // sizes, 4096 covers several fields at once, and the last size hands over the whole frame.
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, f.bytes.size()}) {
        for (size_t outCap : {size_t{1}, size_t{4096}, data.size() + 10}) {
          if (chunk == 1 && outCap != 4096) continue;  // byte-wise input is slow; one output size is enough
          SCOPED_TRACE(std::string(m.name) + (table ? " table" : " no table") + " chunk " + std::to_string(chunk) +
                       " out " + std::to_string(outCap));
          // A decoder carries its position and hash state, so each combination starts with a new
          // one.
          DecoderPtr d = KeyedDecoder(f, data.size(), &keys);
          const Outcome o = Feed(d.get(), f.bytes, chunk, outCap, false, DECODE_VERIFY);
          ASSERT_EQ(o.result, E_SUCCESS);
          ASSERT_FALSE(o.stuck);
          ASSERT_FALSE(o.notVerified);
          ASSERT_TRUE(o.out == data);
          // After a complete decode the offsets must equal the encoded and decoded sizes, which
          // shows that the chunking lost or double counted nothing.
          uint64_t in = 0, out = 0;
          EXPECT_EQ(d->GetOffsets(&in, &out), E_SUCCESS);
          EXPECT_EQ(in, f.bytes.size());
          EXPECT_EQ(out, data.size());
        }
        SCOPED_TRACE(std::string(m.name) + (table ? " table" : " no table") + " skip, chunk " + std::to_string(chunk));
        testing::LogCapture log;
        DecoderPtr d = KeyedDecoder(f, data.size(), &keys);
        // With a null output the decoder still reports how much it would have made. Feed records
        // that as zeros, so only the length can be compared below.
        const Outcome skipped = Feed(d.get(), f.bytes, chunk, 4096, true, 0);
        ASSERT_EQ(skipped.result, E_SUCCESS) << (log.Count() ? log.Lines()[0] : "");
        EXPECT_EQ(skipped.out.size(), data.size());
      }
    }
  }
}

// Small frames split in two at every byte decode the same, without a key too.
TEST(DecoderRoundTrip, SplitAtEveryByte) {
  TestKeys keys;
  const Bytes data = Sample(700, 5);
  for (const ModeCase& m : kModes) {
    for (bool table : {true, false}) {
      const auto blocks = table ? m.blocks(data.size()) : Single(m.blocks(data.size()), data.size());
      const Frame f = framewriter::WriteFrame(blocks, table, data.data(), data.size());
      // Both ends are included: split 0 gives the first call no input, and a split at the full
      // size leaves the second call nothing but DECODE_LAST.
      for (size_t split = 0; split <= f.bytes.size(); ++split) {
        SCOPED_TRACE(std::string(m.name) + " split " + std::to_string(split));
        for (bool keyed : {true, false}) {
          DecoderPtr d =
              keyed ? KeyedDecoder(f, data.size(), &keys) : DecoderPtr(Decoder::CreateFrameDecoder(&keys, 0));
          Bytes out(data.size() + 16);
          // The output has 16 bytes more than the data needs, so a full buffer can never be the
          // reason for input left untaken, and c1 must come back equal to split.
          size_t c1 = split, p1 = out.size();
          ASSERT_EQ(d->Decode(f.bytes.data(), &c1, out.data(), &p1, split == f.bytes.size() ? DECODE_LAST : 0),
                    E_SUCCESS);
          ASSERT_EQ(c1, split);
          // The second call writes right behind the p1 bytes the first one made, so the joined
          // output can be compared in one piece.
          size_t c2 = f.bytes.size() - split, p2 = out.size() - p1;
          ASSERT_EQ(d->Decode(f.bytes.data() + split, &c2, out.data() + p1, &p2, DECODE_LAST), E_SUCCESS);
          ASSERT_EQ(c2, f.bytes.size() - split);
          out.resize(p1 + p2);
          ASSERT_TRUE(out == data);
        }
      }
    }
  }
}

// Seeking to an offset and decoding from the input offset it names gives the tail of the full
// decode; with DECODE_VERIFY on a keyed decoder the seek restarts so that the hash holds.
TEST(DecoderSeek, MatchesFullDecode) {
  TestKeys keys;
  const Bytes data = Sample(30000, 9);
  std::mt19937 rng(3);
  for (const ModeCase& m : kModes) {
    const Frame f = framewriter::WriteFrame(m.blocks(data.size()), true, data.data(), data.size());
    for (int round = 0; round < 12; ++round) {
      // The first two rounds pin the ends, offset 0 and the end of the data, where the expected
      // tail is empty; the others pick a random offset inside.
      const uint64_t target = round == 0 ? 0 : round == 1 ? data.size() : rng() % data.size();
      for (bool verify : {false, true}) {
        SCOPED_TRACE(std::string(m.name) + " target " + std::to_string(target) + (verify ? " verify" : ""));
        DecoderPtr d = KeyedDecoder(f, data.size(), &keys);
        // Read the header and some of the data first, so the seek moves a working decoder.
        const size_t lead = f.headerSize + 50;
        Bytes out(100000);
        size_t c = lead, p = out.size();
        ASSERT_EQ(d->Decode(f.bytes.data(), &c, out.data(), &p, 0), E_SUCCESS);
        uint64_t in = 0;
        ASSERT_EQ(d->Seek(target, verify ? DECODE_VERIFY : 0, &in), E_SUCCESS);
        // p is what the decoder had already made. A verified seek to before that point has to send
        // the caller back to input offset 0, because the hash needs the bytes from the start
        // again.
        if (verify && target < p) {
          EXPECT_EQ(in, 0u);
        }
        // Input resumes at the offset Seek named, which may lie before the target. The decoder
        // itself must drop the output in between, as the comparison expects the first byte to be
        // the one at target.
        const Outcome o = Feed(d.get(), f.bytes, 4096, 4096, false, verify ? DECODE_VERIFY : 0, in);
        ASSERT_EQ(o.result, E_SUCCESS);
        EXPECT_EQ(o.notVerified, false);
        ASSERT_TRUE(o.out == Bytes(data.begin() + static_cast<long>(target), data.end()));
      }
    }
  }
}

// A seek into the middle without DECODE_VERIFY gives output that cannot be verified: asking
// for verified output then says so.
TEST(DecoderSeek, UnverifiedAfterSeekIntoBlock) {
  TestKeys keys;
  const Bytes data = Sample(9000, 2);
  const Frame f = framewriter::WriteFrame(Blocks(Spec('Z'), data.size(), 3), true, data.data(), data.size());
  DecoderPtr d = KeyedDecoder(f, data.size(), &keys);
  uint64_t in = 0;
  // Only the header goes in, with no room for output: that gives the decoder the block table
  // before the seek and no decoded data yet.
  size_t c = f.headerSize, p = 0;
  ASSERT_EQ(d->Decode(f.bytes.data(), &c, nullptr, &p, 0), E_SUCCESS);
  // The blocks decode to 3000 bytes each, so 4500 falls in the middle of the second one.
  ASSERT_EQ(d->Seek(4500, 0, &in), E_SUCCESS);
  const Outcome o = Feed(d.get(), f.bytes, 4096, 4096, false, DECODE_VERIFY, in);
  EXPECT_EQ(o.result, E_SUCCESS);
  EXPECT_TRUE(o.notVerified);
  EXPECT_TRUE(o.out == Bytes(data.begin() + 4500, data.end()));

  // A decoder without a key cannot give verified output after a verified seek either.
  DecoderPtr bare(Decoder::CreateFrameDecoder(&keys, 0));
  EXPECT_EQ(bare->Seek(10, DECODE_VERIFY, &in), E_NOT_VERIFIED);
}

TEST(DecoderSeek, Errors) {
  TestKeys keys;
  const Bytes data = Sample(3000);
  const Frame f = framewriter::WriteFrame(Blocks(Spec('N'), data.size(), 2), true, data.data(), data.size());
  DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
  uint64_t in = 0;
  EXPECT_EQ(d->Seek(5, SEEK_RESTART, &in), E_INVALID_ARGUMENT);
  // The failed seek is sticky.
  size_t c = f.bytes.size(), p = 0;
  EXPECT_EQ(d->Decode(f.bytes.data(), &c, nullptr, &p, 0), E_INVALID_ARGUMENT);

  DecoderPtr e(Decoder::CreateFrameDecoder(&keys, 0));
  c = f.headerSize;
  ASSERT_EQ(e->Decode(f.bytes.data(), &c, nullptr, &p, 0), E_SUCCESS);
  // One byte past the end is refused, while the end itself is a valid target, as MatchesFullDecode
  // shows. A second decoder is needed because the first keeps its error.
  EXPECT_EQ(e->Seek(data.size() + 1, 0, &in), E_INVALID_ARGUMENT);
}

// Toggling a bit changes the byte whatever it held, whereas storing a fixed value might leave it
// as it was.
void Flip(Bytes& b, size_t at) { b[at] ^= 0x40; }
// Stores v with its highest byte first, as the header fields are laid out: 60 becomes 0, 0, 0, 60.
void PutBE32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Each broken part of a frame gives its error, and the error stays.
TEST(DecoderCorruption, HeaderTableAndBodies) {
  TestKeys keys;
  const Bytes data = Sample(20000, 4);
  const Frame good = framewriter::WriteFrame(Blocks(Spec('Z'), data.size(), 3), true, data.data(), data.size());
  struct Case {
    const char* name;
    void (*mutate)(Bytes&, const Frame&);
    bool keyed;
    Result expected;
  };
  // The offsets follow the header: size at 4, table format at 8, block count in 9 to 11, then from
  // 12 on one 24-byte entry per block with raw size, logical size and MD5. Three blocks make 12 +
  // 24 * 3 = 84 bytes, so the size case writes 60, the header for two. The MD5 case hits byte 12 +
  // 24 + 8 = 44, where the second block's MD5 starts.
  const Case cases[] = {
      {"magic", [](Bytes& b, const Frame&) { b[0] = 'X'; }, false, E_DATA_ERROR},
      {"header size", [](Bytes& b, const Frame&) { PutBE32(b, 4, 12 + 24 * 2); }, false, E_DATA_ERROR},
      {"table format", [](Bytes& b, const Frame&) { b[8] = 0x10; }, false, E_DATA_ERROR},
      {"block count 0", [](Bytes& b, const Frame&) { b[9] = b[10] = b[11] = 0; }, false, E_DATA_ERROR},
      {"table entry, keyed", [](Bytes& b, const Frame&) { Flip(b, 12 + 5); }, true, E_DATA_ERROR},
      {"raw size", [](Bytes& b, const Frame&) { PutBE32(b, 12, LoadBE32(&b[12]) + 1); }, false, E_DATA_ERROR},
      {"logical size", [](Bytes& b, const Frame&) { PutBE32(b, 16, LoadBE32(&b[16]) - 1); }, false, E_DATA_ERROR},
      {"block md5", [](Bytes& b, const Frame&) { Flip(b, 12 + 24 + 8); }, false, E_DATA_ERROR},
      {"first body", [](Bytes& b, const Frame& f) { Flip(b, f.headerSize + 20); }, false, E_DATA_ERROR},
      {"last body", [](Bytes& b, const Frame&) { Flip(b, b.size() - 3); }, false, E_DATA_ERROR},
      {"mode byte", [](Bytes& b, const Frame& f) { b[f.headerSize] = 'Q'; }, false, E_DATA_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = good.bytes;
    c.mutate(bytes, good);
    DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
    if (c.keyed) {
      ASSERT_EQ(d->SetEKey(good.ekey.data(), 16, good.bytes.size(), data.size()), E_SUCCESS);
    }
    // No DECODE_VERIFY is passed, and still the changed block MD5 must be caught: the table is
    // checked whether or not the caller asks for verified output.
    const Outcome o = Feed(d.get(), bytes, 4096, 4096, false, 0);
    EXPECT_EQ(o.result, c.expected);
    // A further call with valid input and room must repeat the error and set both counts to 0, so
    // a caller that trusts the counts does not move on.
    size_t n = 1, p = 16;
    uint8_t sink[16];
    EXPECT_EQ(d->Decode(bytes.data(), &n, sink, &p, 0), c.expected);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(p, 0u);
  }
}

// What the frame's key and sizes say must hold.
TEST(DecoderCorruption, KeyAndSizes) {
  TestKeys keys;
  const Bytes data = Sample(5000);
  const Frame f = framewriter::WriteFrame(Blocks(Spec('Z'), data.size(), 2), true, data.data(), data.size());
  auto run = [&](const Bytes& bytes, const uint8_t* key, uint64_t eSize, uint64_t cSize) {
    DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
    EXPECT_EQ(d->SetEKey(key, 16, eSize, cSize), E_SUCCESS);
    return Feed(d.get(), bytes, 4096, 4096, false, DECODE_VERIFY).result;
  };
  auto wrong = f.ekey;
  wrong[0] ^= 1;
  EXPECT_EQ(run(f.bytes, wrong.data(), f.bytes.size(), 0), E_DATA_ERROR);
  EXPECT_EQ(run(f.bytes, f.ekey.data(), f.bytes.size() + 1, 0), E_DATA_ERROR);
  // Here the bytes match their key and encoded size, and just the decoded size told by the caller
  // is off by one. That has its own code, apart from E_DATA_ERROR for bad input.
  EXPECT_EQ(run(f.bytes, f.ekey.data(), f.bytes.size(), data.size() + 1), E_INTERNAL_DATA_ERROR);
  // Cut short: the object ends before its size and can never be verified.
  EXPECT_EQ(run(Bytes(f.bytes.begin(), f.bytes.end() - 10), f.ekey.data(), f.bytes.size(), 0), E_DATA_ERROR);

  // Without a table the MD5 of all bytes is checked when the input reaches the size.
  const Frame single = framewriter::WriteFrame({Spec('Z', data.size())}, false, data.data(), data.size());
  EXPECT_EQ(run(single.bytes, single.ekey.data(), single.bytes.size(), 0), E_SUCCESS);
  Bytes broken = single.bytes;
  broken[8] = 'N';  // still decodes, but is not what the key names
  EXPECT_EQ(run(broken, single.ekey.data(), single.bytes.size(), 0), E_DATA_ERROR);
}

TEST(DecoderHeader, TruncatedAndBuffered) {
  TestKeys keys;
  const Bytes data = Sample(100);
  const Frame f = framewriter::WriteFrame({Spec('N', data.size())}, true, data.data(), data.size());
  {
    DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
    // Seven bytes are less than the fixed 12-byte part of the header, and DECODE_LAST says that no
    // more will come.
    size_t c = 7, p = 0;
    EXPECT_EQ(d->Decode(f.bytes.data(), &c, nullptr, &p, DECODE_LAST), E_DATA_ERROR);
  }
  DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
  size_t c = 7, p = 0;
  // The same seven bytes without DECODE_LAST are merely an awkward place to stop. The result is
  // soft and the bytes count as taken, so the decoder has to keep them: the next call continues at
  // byte 7.
  EXPECT_EQ(d->Decode(f.bytes.data(), &c, nullptr, &p, DECODE_ALIGNED), E_NOT_ALIGNED);
  EXPECT_EQ(c, 7u);
  Bytes out(200);
  c = f.bytes.size() - 7;
  p = out.size();
  EXPECT_EQ(d->Decode(f.bytes.data() + 7, &c, out.data(), &p, DECODE_LAST), E_SUCCESS);
  EXPECT_EQ(c, f.bytes.size() - 7);
  out.resize(p);
  EXPECT_TRUE(out == data);
}

// A plain block longer than its logical size + 1 is a short block once its logical size is out.
TEST(DecoderBlocks, ShortLongAndStalled) {
  TestKeys keys;
  // A mode byte and four payload bytes, so the one logical size that fits is 4.
  Bytes raw = {'N', 'a', 'b', 'c', 'd'};
  auto run = [&](const Bytes& block, uint64_t logical) {
    // AssembleFrame takes finished blocks together with freely chosen logical sizes, which lets a
    // test state a wrong size in an otherwise well-formed table.
    const Frame f = framewriter::AssembleFrame({block}, {logical}, true);
    DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
    return Feed(d.get(), f.bytes, 4096, 4096, false, 0);
  };
  Outcome o = run(raw, 2);
  EXPECT_EQ(o.result, E_DATA_ERROR);
  // The two bytes the table promised are delivered before the surplus is noticed, so a caller can
  // hold output from a block that then fails.
  EXPECT_EQ(o.out.size(), 2u);
  EXPECT_EQ(run(raw, 4).result, E_SUCCESS);
  EXPECT_EQ(run(raw, 6).result, E_DATA_ERROR);  // long block
  // A zlib stream that ends before its block does.
  const Bytes data = Sample(500);
  Bytes z = framewriter::WriteBlock(Spec('Z'), data.data(), data.size(), 0);
  // The table is built from the block with this extra byte, so its raw size and MD5 agree; the
  // leftover input after the end of the zlib stream is what gives the error.
  z.push_back(0);
  EXPECT_EQ(run(z, data.size()).result, E_DATA_ERROR);
}

// Every mode follows one rule: a payload decoding to more or less than its block's logical size
// is refused, LZ4 (decoded a whole block at a time) included.
TEST(DecoderBlocks, LogicalSizeOffByOneInEveryMode) {
  TestKeys keys;
  const Bytes data = Sample(3000);
  for (char mode : {'N', 'Z', '4'}) {
    SCOPED_TRACE(mode);
    const Bytes block = framewriter::WriteBlock(Spec(mode), data.data(), data.size(), 0);
    for (auto [logical, expected] :
         {std::pair{data.size(), E_SUCCESS}, {data.size() - 1, E_DATA_ERROR}, {data.size() + 1, E_DATA_ERROR}}) {
      SCOPED_TRACE(logical);
      const Frame f = framewriter::AssembleFrame({block}, {logical}, true);
      for (bool keyed : {false, true}) {
        // The keyed decoder is given 0 as its decoded size, so the refusal has to come from the
        // block's logical size and not from a check of the whole object.
        DecoderPtr d = keyed ? KeyedDecoder(f, 0, &keys) : DecoderPtr(Decoder::CreateFrameDecoder(&keys, 0));
        EXPECT_EQ(Feed(d.get(), f.bytes, 4096, 4096, false, 0).result, expected) << (keyed ? "keyed" : "no key");
      }
    }
  }
}

// Without a key, the block table still tells how much input is due: a frame cut short is a
// data error, never success with short output.
TEST(DecoderBlocks, TruncatedFrameWithoutKey) {
  TestKeys keys;
  const Bytes data = Sample(6000);
  for (const ModeCase& m : kModes) {
    SCOPED_TRACE(m.name);
    const Frame f = framewriter::WriteFrame(m.blocks(data.size()), true, data.data(), data.size());
    const size_t payload = f.bytes.size() - f.headerSize;
    for (auto [label, size] : {std::pair{"header only", f.headerSize},
                               {"half the payload", f.headerSize + payload / 2},
                               {"last byte missing", f.bytes.size() - 1}}) {
      SCOPED_TRACE(label);
      const Bytes cut(f.bytes.begin(), f.bytes.begin() + static_cast<long>(size));
      DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
      const Outcome o = Feed(d.get(), cut, 1000, 4096, false, 0);
      EXPECT_EQ(o.result, E_DATA_ERROR);
    }
    // The uncut frame with the same chunk size has to pass, which ties the errors above to the
    // missing bytes.
    DecoderPtr whole(Decoder::CreateFrameDecoder(&keys, 0));
    const Outcome o = Feed(whole.get(), f.bytes, 1000, 4096, false, 0);
    EXPECT_EQ(o.result, E_SUCCESS);
    EXPECT_TRUE(o.out == data);
  }
}

// Verification asked of a frame with neither a key nor a block table: nothing to check it
// against, so the answer is "not verified"; a table or a key verifies.
TEST(DecoderBlocks, VerifyWithNothingToVerifyAgainst) {
  TestKeys keys;
  const Bytes data = Sample(2000);
  const Frame bare = framewriter::WriteFrame({Spec('Z', data.size())}, false, data.data(), data.size());
  const Frame tabled = framewriter::WriteFrame({Spec('Z', data.size())}, true, data.data(), data.size());
  struct Case {
    const char* label;
    const Frame& frame;
    bool keyed;
    bool notVerified;
  } cases[] = {{"no table, no key", bare, false, true},
               {"no table, key", bare, true, false},
               {"table, no key", tabled, false, false},
               {"table, key", tabled, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DecoderPtr d = c.keyed ? KeyedDecoder(c.frame, 0, &keys) : DecoderPtr(Decoder::CreateFrameDecoder(&keys, 0));
    const Outcome o = Feed(d.get(), c.frame.bytes, 4096, 4096, false, DECODE_VERIFY);
    // The result is success in each of the four cases, since "not verified" is a soft answer and
    // the output is still complete; the flag alone tells them apart.
    EXPECT_EQ(o.result, E_SUCCESS);
    EXPECT_EQ(o.notVerified, c.notVerified);
    EXPECT_TRUE(o.out == data);
  }
}

TEST(DecoderBlocks, NestingTooDeep) {
  TestKeys keys;
  const Bytes data = Sample(64);
  BlockSpec b = Spec('N', data.size());
  // Wraps the plain block in 12 layers of 'F', each holding the one before as its single inner
  // block. The data stays the same 64 bytes, so depth is the one thing wrong with the frame.
  for (int i = 0; i < 12; ++i) {
    BlockSpec f = Spec('F', data.size());
    f.inner = {b};
    b = f;
  }
  const Frame frame = framewriter::WriteFrame({b}, true, data.data(), data.size());
  DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
  EXPECT_EQ(Feed(d.get(), frame.bytes, 4096, 4096, false, 0).result, E_DATA_ERROR);

  // A few levels are fine.
  BlockSpec shallow = Spec('F', data.size());
  shallow.inner = {Spec('F', data.size())};
  shallow.inner[0].inner = {Spec('Z', data.size())};
  const Frame ok = framewriter::WriteFrame({shallow}, true, data.data(), data.size());
  DecoderPtr e(Decoder::CreateFrameDecoder(&keys, 0));
  const Outcome o = Feed(e.get(), ok.bytes, 4096, 4096, false, 0);
  EXPECT_EQ(o.result, E_SUCCESS);
  EXPECT_TRUE(o.out == data);
}

TEST(DecoderBlocks, EncryptionHeaderAndKeys) {
  TestKeys keys;
  const Bytes data = Sample(3000);
  const BlockSpec spec = Encrypted('S', Spec('Z'));
  const Bytes good = framewriter::WriteBlock(spec, data.data(), data.size(), 0);
  // Index of the IV length: the mode byte and the name length come first, then the 8 name bytes,
  // giving 10. The IV follows at 11 to 18 and the cipher byte at 10 + 1 + 8 = 19.
  const size_t ivAt = 2 + kKeyName.size();
  auto run = [&](const Bytes& block, IKeyService* service) {
    // The frame is assembled after the block was changed, so the table's MD5 matches the changed
    // bytes and the encryption header checks have to do the refusing.
    const Frame f = framewriter::AssembleFrame({block}, {data.size()}, true);
    DecoderPtr d(Decoder::CreateFrameDecoder(service, 0));
    return Feed(d.get(), f.bytes, 4096, 4096, false, 0);
  };
  Bytes longIv = good;
  longIv[ivAt] = 17;
  EXPECT_EQ(run(longIv, &keys).result, E_DATA_ERROR);
  Bytes badCipher = good;
  badCipher[ivAt + 1 + kIv.size()] = 'X';
  EXPECT_EQ(run(badCipher, &keys).result, E_DATA_ERROR);
  Bytes noName = good;
  noName[1] = 0;
  EXPECT_EQ(run(noName, &keys).result, E_DATA_ERROR);
  EXPECT_EQ(run(good, &keys).result, E_SUCCESS);

  // An unknown key: the header is read, nothing of the encrypted bytes is taken, and the
  // decoder can go on once the caller has the key.
  TestKeys none;
  none.keys.clear();
  const Frame f = framewriter::AssembleFrame({good}, {data.size()}, true);
  DecoderPtr d(Decoder::CreateFrameDecoder(&none, 0));
  size_t c = f.bytes.size(), p = 100;
  Bytes out(100);
  EXPECT_EQ(d->Decode(f.bytes.data(), &c, out.data(), &p, DECODE_LAST), E_MISSING_CRYPTKEY);
  // Taken are the frame header and the block's first 10 + 1 + 8 + 1 = 20 bytes, up to and
  // including the cipher byte. A caller that retries has to continue from there, not from the
  // start of the block.
  EXPECT_EQ(c, f.headerSize + ivAt + 1 + kIv.size() + 1);
  EXPECT_EQ(p, 0u);
  EXPECT_EQ(d->GetOffsets(nullptr, nullptr), E_SUCCESS);
  // Having no key service at all gives the same answer as a service that does not know the key.
  EXPECT_EQ(run(good, nullptr).result, E_MISSING_CRYPTKEY);
}

// The same key and IV in two blocks give two keystreams (the block index goes in).
TEST(DecoderBlocks, BlockIndexChangesKeystream) {
  const Bytes data(256, 0x5a);
  for (char cipher : {'S', 'A'}) {
    // Data, key and IV are the same in both calls and only the index in the last argument differs,
    // so any difference in the bytes comes from it.
    const Bytes b0 = framewriter::WriteBlock(Encrypted(cipher, Spec('N')), data.data(), data.size(), 0);
    const Bytes b1 = framewriter::WriteBlock(Encrypted(cipher, Spec('N')), data.data(), data.size(), 1);
    EXPECT_FALSE(b0 == b1) << cipher;
    TestKeys keys;
    const Frame f = framewriter::AssembleFrame({b0, b1}, {data.size(), data.size()}, true);
    DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
    // Feeding single bytes also makes the decoder carry its keystream position from call to call.
    const Outcome o = Feed(d.get(), f.bytes, 1, 4096, false, 0);
    EXPECT_EQ(o.result, E_SUCCESS);
    Bytes both = data;
    both.insert(both.end(), data.begin(), data.end());
    EXPECT_TRUE(o.out == both) << cipher;
  }
}

TEST(DecoderAligned, StopsOnBlockBoundaries) {
  TestKeys keys;
  const Bytes data = Sample(6000);
  const Frame f = framewriter::WriteFrame(Blocks(Spec('Z'), data.size(), 3), true, data.data(), data.size());
  DecoderPtr d = KeyedDecoder(f, data.size(), &keys);
  Bytes out(data.size());
  // This input ends exactly with the first block, so the call is aligned and yields that block's
  // 6000 / 3 = 2000 bytes.
  size_t c = f.headerSize + f.rawSizes[0], p = out.size();
  EXPECT_EQ(d->Decode(f.bytes.data(), &c, out.data(), &p, DECODE_ALIGNED), E_SUCCESS);
  EXPECT_EQ(p, 2000u);
  // Half of the second block's raw bytes ends inside it, which the aligned flag has to report even
  // though the bytes are taken.
  size_t c2 = f.rawSizes[1] / 2, p2 = out.size() - p;
  EXPECT_EQ(d->Decode(f.bytes.data() + c, &c2, out.data() + p, &p2, DECODE_ALIGNED), E_NOT_ALIGNED);
  // Soft: decoding goes on.
  size_t c3 = f.bytes.size() - c - c2, p3 = out.size() - p - p2;
  EXPECT_EQ(d->Decode(f.bytes.data() + c + c2, &c3, out.data() + p + p2, &p3, DECODE_ALIGNED | DECODE_LAST), E_SUCCESS);
  EXPECT_TRUE(out == data);
}

TEST(DecoderSetEKey, Rules) {
  TestKeys keys;
  const uint8_t key[16] = {1};
  const uint8_t other[16] = {2};
  DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
  // A key has to be exactly 16 bytes and the encoded size must not be 0. These refusals are not
  // sticky: the valid call after them succeeds on the same decoder.
  EXPECT_EQ(d->SetEKey(key, 17, 10, 0), E_INVALID_ARGUMENT);
  EXPECT_EQ(d->SetEKey(key, 15, 10, 0), E_INVALID_ARGUMENT);
  EXPECT_EQ(d->SetEKey(key, 16, 0, 0), E_INVALID_ARGUMENT);
  EXPECT_EQ(d->SetEKey(key, 16, 10, 0), E_SUCCESS);
  EXPECT_EQ(d->SetEKey(key, 16, 10, 20), E_SUCCESS);  // tells the decoded size
  EXPECT_EQ(d->SetEKey(key, 16, 10, 20), E_SUCCESS);
  // Once known, values are fixed. Repeating them is allowed and an unstated decoded size may be
  // filled in once, but a different decoded size, encoded size or key is refused.
  EXPECT_EQ(d->SetEKey(key, 16, 10, 21), E_INVALID_ARGUMENT);
  EXPECT_EQ(d->SetEKey(key, 16, 11, 0), E_INVALID_ARGUMENT);
  EXPECT_EQ(d->SetEKey(other, 16, 10, 0), E_INVALID_ARGUMENT);
  DecoderPtr e(Decoder::CreateFrameDecoder(&keys, 0));
  size_t c = 3, p = 0;
  // Three bytes of input are enough to close the window for setting a key, because the decoder has
  // already started on the frame.
  EXPECT_EQ(e->Decode("QFR", &c, nullptr, &p, 0), E_SUCCESS);
  EXPECT_EQ(e->SetEKey(key, 16, 10, 0), E_INVALID_ARGUMENT);
  // Reset makes the decoder new again.
  e->Reset();
  EXPECT_EQ(e->SetEKey(key, 16, 10, 0), E_SUCCESS);
}

TEST(DecoderLz4, StreamHeaderRules) {
  TestKeys keys;
  const Bytes data = Sample(5000);
  const Bytes good = framewriter::WriteBlock(Spec('4'), data.data(), data.size(), 0);
  auto run = [&](const Bytes& block) {
    const Frame f = framewriter::AssembleFrame({block}, {data.size()}, true);
    DecoderPtr d(Decoder::CreateFrameDecoder(&keys, 0));
    return Feed(d.get(), f.bytes, 4096, 4096, false, 0).result;
  };
  EXPECT_EQ(run(good), E_SUCCESS);
  // Byte 10 follows the mode byte, the version byte and the 8-byte total, and gives the LZ4 block
  // size as a power of two. The unchanged block carries 10; 9 is just below it, and 32 and 40
  // would overflow a 32-bit shift if they were not refused first.
  for (uint8_t shift : {9, 17, 32, 40}) {
    Bytes b = good;
    b[10] = shift;
    // The cast makes a failure print the number, since a uint8_t would be streamed as a character.
    EXPECT_EQ(run(b), E_DATA_ERROR) << int(shift);
  }
  Bytes version = good;
  version[1] = 2;
  EXPECT_EQ(run(version), E_DATA_ERROR);
  EXPECT_EQ(run(Bytes(good.begin(), good.begin() + 6)), E_DATA_ERROR);  // truncated header
  EXPECT_EQ(run(Bytes(good.begin(), good.end() - 5)), E_DATA_ERROR);    // truncated block
  Bytes trailing = good;
  trailing.push_back(0);
  EXPECT_EQ(run(trailing), E_DATA_ERROR);
  Bytes total = good;
  // The total is stored highest byte first in bytes 2 to 9, so byte 8 counts in steps of 256: 5000
  // is 0x1388, and the toggle makes it 0x1288, or 4744.
  total[8] ^= 1;  // the stream's own size disagrees with the table
  EXPECT_EQ(run(total), E_DATA_ERROR);
}

// Decoders on several threads at once share only the object pools and the inflate window
// slots; every decode still comes out right.
TEST(DecoderThreads, ConcurrentDecodes) {
  TestKeys keys;
  const Bytes data = Sample(30000, 8);
  // Blocks splits the data into two halves of 15000, and the third block is added with size 0. The
  // sizes set below give each block 10000, so together they cover the 30000 bytes.
  std::vector<BlockSpec> blocks = Blocks(Spec('Z'), data.size(), 2);
  blocks.push_back(Encrypted('S', Spec('4', 0)));
  blocks[0].size = 10000;
  blocks[1].size = 10000;
  blocks[2].size = 10000;
  const Frame f = framewriter::WriteFrame(blocks, true, data.data(), data.size());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int round = 0; round < 25; ++round) {
        // The decoder is made and released in each round, so the threads keep taking from and
        // returning to the shared pools while others are decoding.
        Decoder* d = Decoder::CreateFrameDecoder(&keys, 0);
        d->SetEKey(f.ekey.data(), 16, f.bytes.size(), data.size());
        const Outcome o = Feed(d, f.bytes, 4096, 4096, false, DECODE_VERIFY);
        // Threads only count failures in an atomic; the check happens once on the main thread.
        if (o.result != E_SUCCESS || o.out != data) ++failures;
        Decoder::Release(d);
      }
    });
  }
  // The lambdas hold references to locals of this test, so the threads must finish before the
  // count is read and the scope ends.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quarn
