/*
 * Turns a short text into a tree of block rules, and uses that tree to cut an object into blocks,
 * name its encoding and write it out as a frame. Parsing recurses for nested frames, and LayOut
 * and BlockFor call each other in the same way to give concrete sizes and keys. WriteFrame takes
 * the laid-out blocks and reads, encodes and appends them one at a time. With a block table, it
 * first reserves room for the header and fills it in at the end, so the sink must allow earlier
 * bytes to be overwritten.
 */
#include "testing/content-network/frame_spec.h"

#include <cctype>
#include <cstring>
#include <stdexcept>

#include "testing/content-fixtures/fixtures.h"
#include "testing/content-fixtures/table_writers.h"
#include "testing/content-network/md5_stream.h"

namespace contentnetwork {

namespace {

constexpr uint64_t kMaxBlock = 0xFFFFFFFFull;  // a block's sizes are 32-bit in the header

// Recursive descent over one text, with pos_ as the only state. It keeps a reference, so the text
// must outlive the parser.
class Parser {
 public:
  explicit Parser(const std::string& text) : text_(text) {}

  // Also called by Block() for the frame inside parentheses, so it stops at the first character it
  // can't use and leaves the caller to check for ')' or the end.
  FrameSpec Spec() {
    FrameSpec spec;
    // Tested before any mode, because Block() would take the 'f' for a nested frame. The prefix is
    // matched in lower case only, while mode letters may be in either case.
    if (text_.compare(pos_, 5, "flat:") == 0) {
      spec.table = false;
      pos_ += 5;
    }
    for (;;) {
      spec.blocks.push_back(Block());
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      break;
    }
    // Size 0 means "the rest", so a later block would never get data: "N,Z" is refused, "N:100,Z"
    // is not.
    for (size_t i = 0; i + 1 < spec.blocks.size(); ++i) {
      if (spec.blocks[i].size == 0) Fail("only the last block may take the rest (give every other block a size)");
    }
    return spec;
  }

  bool AtEnd() const { return pos_ == text_.size(); }
  // Gives '\0' at the end of the text, which matches no expected character, so callers need no
  // bounds check of their own.
  char Peek() const { return pos_ < text_.size() ? static_cast<char>(std::toupper(text_[pos_])) : '\0'; }
  [[noreturn]] void Fail(const std::string& why) const {
    throw std::invalid_argument("frame spec '" + text_ + "' at " + std::to_string(pos_) + ": " + why);
  }

 private:
  FrameBlockRule Block() {
    FrameBlockRule rule;
    const char c = Peek();
    // Steps on even at the end of the text; the default case steps back so that the error names
    // the offending position.
    ++pos_;
    switch (c) {
      case 'N':
      case 'Z':
      case '4':
        rule.mode = c;
        break;
      case 'E':
        rule.mode = 'E';
        // The cipher letter is optional and can't be confused with an inner mode: "EZ" keeps the
        // default 'S', "EA4" sets 'A' and then reads '4'.
        if (Peek() == 'S' || Peek() == 'A') {
          rule.cipher = Peek();
          ++pos_;
        }
        rule.inner = Peek();
        if (rule.inner != 'N' && rule.inner != 'Z' && rule.inner != '4')
          Fail("'E' needs the mode of its block: N, Z or 4");
        ++pos_;
        break;
      case 'F':
        rule.mode = 'F';
        if (Peek() != '(') Fail("'F' needs its nested frame in parentheses");
        ++pos_;
        rule.nested = std::make_shared<FrameSpec>(Spec());
        if (Peek() != ')') Fail("missing ')'");
        ++pos_;
        break;
      default:
        --pos_;
        Fail("expected a block mode: N, Z, 4, E or F");
    }
    if (Peek() == ':') {
      ++pos_;
      rule.size = Size();
    }
    return rule;
  }

  uint64_t Size() {
    uint64_t n = 0;
    const size_t start = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      n = n * 10 + static_cast<uint64_t>(text_[pos_++] - '0');
      // Checked after each digit, so n stays below 2^32 before the next multiplication and can't
      // overflow 64 bits.
      if (n > kMaxBlock) Fail("block size too large");
    }
    if (pos_ == start) Fail("expected a block size");
    if (Peek() == 'K') {
      n <<= 10;
      ++pos_;
    } else if (Peek() == 'M') {
      n <<= 20;
      ++pos_;
    }
    // An explicit 0 would be read as "the rest" by the layout.
    if (n == 0) Fail("a block size must not be 0");
    // The suffix can push a valid number over the limit: 4095M fits, 4096M is exactly 2^32 and
    // fails.
    if (n > kMaxBlock) Fail("block size too large");
    return n;
  }

  const std::string& text_;
  size_t pos_ = 0;
};

// The larger unit is tried first, since a multiple of 1 MiB also divides by 1024: 1048576 gives
// "1M", 65536 "64K" and 1536 stays "1536".
std::string SizeText(uint64_t n) {
  if (n % (1 << 20) == 0) return std::to_string(n >> 20) + "M";
  if (n % 1024 == 0) return std::to_string(n >> 10) + "K";
  return std::to_string(n);
}

std::string ModeText(const FrameBlockRule& rule, const CryptKey* key) {
  switch (rule.mode) {
    case 'N':
      return "n";
    case 'Z':
      return "z";
    case '4':
      return "4";
    case 'E': {
      std::string inner(1, static_cast<char>(std::tolower(rule.inner)));
      return "e:{" + (key ? fixtures::Hex(key->name) : std::string()) + "," +
             static_cast<char>(std::tolower(rule.cipher)) + "," + inner + "}";
    }
    default:
      return ESpecText(*rule.nested, key);
  }
}

// Turns one rule and its share of the data into a block for the frame writer; for 'F' that share
// becomes the whole size of the nested frame.
framewriter::BlockSpec BlockFor(const FrameBlockRule& rule, uint64_t size, const CryptKey* key) {
  framewriter::BlockSpec b;
  b.mode = rule.mode;
  b.size = static_cast<size_t>(size);
  if (rule.mode == 'E') {
    if (!key) throw std::invalid_argument("an 'E' block needs a crypt key");
    b.keyName = key->name;
    b.key = key->value;
    b.cipher = rule.cipher;
    // Nested blocks get an IV from the key name; top-level ones get one from their data.
    const Bytes digest = fixtures::Md5(key->name);
    b.iv.assign(digest.begin(), digest.begin() + 8);
    framewriter::BlockSpec inner;
    inner.mode = rule.inner;
    b.inner.push_back(inner);
  } else if (rule.mode == 'F') {
    b.inner = LayOut(*rule.nested, size, key);
    b.innerTable = rule.nested->table;
  }
  return b;
}

}  // namespace

FrameSpec ParseFrameSpec(const std::string& text) {
  Parser p(text);
  FrameSpec spec = p.Spec();
  // Spec() returns at the first unusable character, so "Z Z" parses as "Z" and is caught only
  // here.
  if (!p.AtEnd()) p.Fail("unexpected text");
  return spec;
}

// The cipher is written even when it was defaulted and sizes lose their suffix, so "EZ:1K" becomes
// "ESZ:1024", which parses back to the same rules.
std::string FrameSpec::Text() const {
  std::string out = table ? "" : "flat:";
  for (size_t i = 0; i < blocks.size(); ++i) {
    const FrameBlockRule& b = blocks[i];
    if (i) out += ',';
    out += b.mode;
    if (b.mode == 'E') {
      out += b.cipher;
      out += b.inner;
    } else if (b.mode == 'F') {
      out += "(" + b.nested->Text() + ")";
    }
    if (b.size) out += ":" + std::to_string(b.size);
  }
  return out;
}

bool FrameSpec::UsesEncryption() const {
  for (const FrameBlockRule& b : blocks) {
    if (b.mode == 'E' || (b.mode == 'F' && b.nested->UsesEncryption())) return true;
  }
  return false;
}

// Needs at least one rule in the spec, which parsing guarantees.
std::vector<framewriter::BlockSpec> LayOut(const FrameSpec& spec, uint64_t size, const CryptKey* key) {
  std::vector<framewriter::BlockSpec> out;
  uint64_t pos = 0;
  const size_t last = spec.blocks.size() - 1;
  for (size_t i = 0;; ++i) {
    // Past the end of the list the last rule repeats: "N:100,Z:4K" over 5000 bytes gives 100, 4096
    // and 804.
    const FrameBlockRule& rule = spec.blocks[std::min(i, last)];
    const uint64_t n = rule.size == 0 ? size - pos : std::min(rule.size, size - pos);
    if (n > kMaxBlock) throw std::invalid_argument("a block of " + std::to_string(n) + " bytes is too large");
    out.push_back(BlockFor(rule, n, key));
    pos += n;
    // Tested after the block is added, so empty data still gets one block of size 0, and data
    // ending on a block boundary gets no empty block after it.
    if (pos >= size) break;
  }
  // Depends on the data as well as the spec: "flat:Z:4K" holds 4096 bytes but not 4097.
  if (!spec.table && out.size() != 1) {
    throw std::invalid_argument("a flat frame holds one block, but '" + spec.Text() + "' makes " +
                                std::to_string(out.size()) + " over " + std::to_string(size) + " bytes");
  }
  return out;
}

std::string ESpecText(const FrameSpec& spec, const CryptKey* key) {
  if (!spec.table) return ModeText(spec.blocks[0], key);
  std::string out = "b:{";
  for (size_t i = 0; i < spec.blocks.size(); ++i) {
    const FrameBlockRule& b = spec.blocks[i];
    if (i) out += ',';
    if (b.size == 0) {
      out += "*";
    } else {
      out += SizeText(b.size);
      // The star marks the sized last block as repeating, as in "b:{100=n,4K*=z}".
      if (i + 1 == spec.blocks.size()) out += "*";
    }
    out += "=" + ModeText(b, key);
  }
  return out + "}";
}

void MemorySink::Append(const uint8_t* data, size_t size) { bytes.insert(bytes.end(), data, data + size); }

// Overwrites bytes already appended and never grows the buffer, so the whole range must exist.
void MemorySink::WriteAt(uint64_t offset, const uint8_t* data, size_t size) {
  if (size) std::memcpy(bytes.data() + offset, data, size);
}

WrittenFrame WriteFrame(const FrameSpec& spec, const CryptKey* key, uint64_t size, const DataReader& read,
                        ObjectSink& sink) {
  // Done before the sink is touched, so a layout error leaves it unchanged.
  std::vector<framewriter::BlockSpec> blocks = LayOut(spec, size, key);
  const uint64_t start = sink.position();
  Bytes header = {'Q', 'F', 'R', 'M'};
  Md5Stream whole, content;
  if (spec.table) {
    // Room for the header, written back once every block's size and MD5 is known.
    fixtures::PutBE(header, 12 + 24 * blocks.size(), 4);
    header.push_back(0x0F);
    fixtures::PutBE(header, blocks.size(), 3);
    const Bytes room(12 + 24 * blocks.size(), 0);
    sink.Append(room.data(), room.size());
  } else {
    fixtures::PutBE(header, 0, 4);
    sink.Append(header.data(), header.size());
    whole.Update(header.data(), header.size());
  }
  Bytes data;
  uint64_t pos = 0;
  for (size_t i = 0; i < blocks.size(); ++i) {
    data.resize(blocks[i].size);
    read(pos, data.size(), data.data());
    content.Update(data.data(), data.size());
    // Must come before the block is encoded. Only top-level blocks are reached here; those inside
    // 'F' keep the IV from BlockFor.
    if (blocks[i].mode == 'E') {
      const auto digest = framewriter::Md5(data.data(), data.size());
      blocks[i].iv.assign(digest.begin(), digest.begin() + 8);
    }
    const Bytes raw = framewriter::WriteBlock(blocks[i], data.data(), data.size(), static_cast<uint32_t>(i));
    // Encoding can make a block larger than its data, so the limit on the decoded size isn't
    // enough.
    if (raw.size() > kMaxBlock) throw std::invalid_argument("an encoded block is too large");
    sink.Append(raw.data(), raw.size());
    if (spec.table) {
      fixtures::PutBE(header, raw.size(), 4);
      fixtures::PutBE(header, data.size(), 4);
      const auto digest = framewriter::Md5(raw.data(), raw.size());
      header.insert(header.end(), digest.begin(), digest.end());
    } else {
      whole.Update(raw.data(), raw.size());
    }
    pos += data.size();
  }
  WrittenFrame w;
  w.ckey = content.Final();
  if (spec.table) {
    sink.WriteAt(start, header.data(), header.size());
    // The header holds the MD5 of every encoded block, so hashing it alone still covers the data.
    w.ekey = fixtures::Md5(header);
  } else {
    w.ekey = whole.Final();
  }
  w.headerSize = header.size();
  w.size = sink.position() - start;
  return w;
}

WrittenFrame WriteFrame(const FrameSpec& spec, const CryptKey* key, const Bytes& data, ObjectSink& sink) {
  return WriteFrame(
      spec, key, data.size(),
      [&data](uint64_t offset, uint64_t size, uint8_t* out) {
        if (size) std::memcpy(out, data.data() + offset, size);
      },
      sink);
}

}  // namespace contentnetwork
