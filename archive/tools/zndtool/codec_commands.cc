/*
 * Packs a file into a container of compressed blocks, unpacks it again, and applies a patch to a
 * file. The commands hold their input and output whole in byte vectors and write the output only
 * after the work has succeeded, so an earlier failure leaves an existing output file untouched.
 * Zcomp writes a 16-byte header and then length-prefixed blocks; Unzcomp walks the same layout and
 * checks each length against the bytes left. A failing command prints one line through Fail and
 * returns 1, with the library's own error text added where a codec or patch call failed.
 */
#include "archive/tools/zndtool/codec_commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "archive/compression/zcomp.h"
#include "archive/hash/md5.h"
#include "archive/patch/patch.h"
#include "base/file/file.h"
#include "base/strings/hex.h"

namespace zndtool {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr char kMagic[4] = {'Z', 'C', 'M', 'P'};
constexpr size_t kHeaderSize = 16;
// 16 MiB. Zcomp refuses larger blocks and Unzcomp refuses headers that claim them, so both must
// change together. The limit also keeps every block length within 32 bits.
constexpr uint32_t kMaxBlock = 1u << 24;

// The format must hold exactly one %s, which takes the text. Messages without an argument pass
// "%s" as the format and the message as the text, so that a percent sign in it is printed as it
// is.
int Fail(const char* format, const std::string& what) {
  std::fprintf(stderr, "zndtool: ");
  std::fprintf(stderr, format, what.c_str());
  std::fprintf(stderr, "\n");
  return 1;
}

bool ReadWhole(const std::string& path, Bytes* out) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  out->clear();
  uint8_t buffer[65536];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) out->insert(out->end(), buffer, buffer + n);
  // fread returns 0 both at the end of the file and on an error, so only ferror tells a whole file
  // from a cut one.
  const bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

bool WriteWhole(const std::string& path, const Bytes& data) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector may have a null data pointer, so fwrite is skipped and an empty file counts as
  // written.
  const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose stands first so that the file is closed even after a short write. Its result counts
  // too, because buffered bytes may fail to reach the disk only here.
  return std::fclose(f) == 0 && ok;
}

// Emits the low byte first whatever the host's byte order: 4096 in 4 bytes becomes 00 10 00 00.
void PutLe(Bytes& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint64_t GetLe(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  // Each byte is widened before the shift. As a plain int it could not be shifted by the 32 bits
  // and more that an 8-byte value needs.
  for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
  return v;
}

std::string LastErrorText() {
  const Halvorn::File::ErrorRecord* e = Halvorn::File::GetErrorMessages();
  return e ? e->message : "";
}

}  // namespace

// Appends to the list, and entries before a bad one stay in it when the result is false.
// "zlib:1,0x22" gives two entries: zlib with level 1, and type 0x22 with level 0.
bool ParseCompressionList(const std::string& text, std::vector<uint16_t>* list) {
  size_t start = 0;
  // The test is <= so that an empty last entry is still looked at: in "zlib," start becomes 5, the
  // text's size, and the empty entry is refused. After a normal last entry start is size + 1 and
  // the loop ends.
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    unsigned level = 0;
    const size_t colon = entry.find(':');
    if (colon != std::string::npos) {
      level = static_cast<unsigned>(std::strtoul(entry.c_str() + colon + 1, nullptr, 10));
      entry.resize(colon);
    }
    unsigned type;
    if (entry == "zlib")
      type = System_ZComp::TYPE_ZLIB;
    else if (entry == "zero-run")
      type = System_ZComp::TYPE_ZERO_RUN;
    else if (entry == "zero-run+zlib")
      type = System_ZComp::TYPE_ZERO_RUN_ZLIB;
    else if (entry == "implode")
      type = System_ZComp::TYPE_IMPLODE;
    else {
      char* rest = nullptr;
      // Base 0 takes decimal, hexadecimal and octal, so 34, 0x22 and 042 name the same type. The
      // rest pointer must reach the end, which refuses misspelt names.
      type = static_cast<unsigned>(std::strtoul(entry.c_str(), &rest, 0));
      if (entry.empty() || *rest != '\0' || type > 0xFF) return false;
    }
    if (level > 0xFF) return false;
    list->push_back(System_ZComp::ListEntry(static_cast<uint8_t>(type), static_cast<uint8_t>(level)));
    start = end + 1;
  }
  return true;
}

int Zcomp(const std::vector<std::string>& args) {
  std::vector<uint16_t> list;
  uint32_t block = 4096;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--list" && i + 1 < args.size()) {
      if (!ParseCompressionList(args[++i], &list)) return Fail("bad compression list \"%s\"", args[i]);
    } else if (args[i] == "--block" && i + 1 < args.size()) {
      const unsigned long n = std::strtoul(args[++i].c_str(), nullptr, 10);
      if (n == 0 || n > kMaxBlock) return Fail("bad block size \"%s\"", args[i]);
      block = static_cast<uint32_t>(n);
    } else {
      files.push_back(args[i]);
    }
  }
  if (files.size() != 2) return Fail("%s", "usage: zndtool zcomp [--list TYPES] [--block N] IN OUT");
  if (list.empty()) list.push_back(System_ZComp::ListEntry(System_ZComp::TYPE_ZLIB));
  Bytes in;
  if (!ReadWhole(files[0], &in)) return Fail("cannot read %s", files[0]);
  // The header is 4 bytes of magic, 4 of block size and 8 of input size, which must add up to
  // kHeaderSize.
  Bytes out(kMagic, kMagic + 4);
  PutLe(out, block, 4);
  PutLe(out, in.size(), 8);
  Bytes scratch(block);
  // With the default block, 10,000 input bytes become blocks of 4,096, 4,096 and 1,808. Empty
  // input writes the header alone.
  for (size_t at = 0; at < in.size(); at += block) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(block, in.size() - at));
    // Goes in as the input length and comes back as the stored length, which the prefix and the
    // copy below use.
    uint32_t length = n;
    uint8_t needsChecksum = 0;
    if (!System_ZComp::Compress(scratch.data(), &length, &needsChecksum, in.data() + at, n,
                                static_cast<int>(list.size()), list.data()))
      return Fail("compression failed: %s", LastErrorText());
    PutLe(out, length, 4);
    out.insert(out.end(), scratch.begin(), scratch.begin() + length);
  }
  if (!WriteWhole(files[1], out)) return Fail("cannot write %s", files[1]);
  return 0;
}

int Unzcomp(const std::vector<std::string>& args) {
  if (args.size() != 2) return Fail("%s", "usage: zndtool unzcomp IN OUT");
  Bytes in;
  if (!ReadWhole(args[0], &in)) return Fail("cannot read %s", args[0]);
  // The size is tested first, so that the magic and both header fields are read inside the buffer.
  if (in.size() < kHeaderSize || std::memcmp(in.data(), kMagic, 4) != 0) return Fail("%s is not a zcomp file", args[0]);
  const uint64_t block = GetLe(in.data() + 4, 4);
  // The block count is rounded up by quotient and remainder, since adding block - 1 to a total
  // near the 64-bit limit would wrap. For a total of 10,000 and blocks of 4,096 it is 2 + 1 = 3,
  // so at least 12 bytes must follow the header.
  const uint64_t total = GetLe(in.data() + 8, 8);
  // Every block takes at least its 4-byte length: the file bounds the size it can describe.
  if (block == 0 || block > kMaxBlock || total / block + (total % block != 0) > (in.size() - kHeaderSize) / 4)
    return Fail("%s has a bad header", args[0]);
  Bytes out;  // grows block by block, so that a lying header fails before much is allocated
  size_t at = kHeaderSize;
  for (uint64_t done = 0; done < total; done += block) {
    const uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(block, total - done));
    // at never passes in.size(), so the subtraction cannot wrap. The length test below keeps that
    // true by comparing with the bytes left instead of adding to at.
    if (in.size() - at < 4) return Fail("%s is truncated", args[0]);
    const uint32_t length = static_cast<uint32_t>(GetLe(in.data() + at, 4));
    at += 4;
    if (length > in.size() - at) return Fail("%s is truncated", args[0]);
    // Growing may move the buffer, so the output pointer is taken from out.data() anew for each
    // block.
    out.resize(done + expected);
    uint32_t produced = expected;
    if (!System_ZComp::Decompress(out.data() + done, &produced, in.data() + at, length) || produced != expected)
      return Fail("block at offset %s does not decode", std::to_string(done));
    at += length;
  }
  // The blocks must use up the file exactly; with a total of 0 the header must be all there is.
  if (at != in.size()) return Fail("%s has bytes after its last block", args[0]);
  if (!WriteWhole(args[1], out)) return Fail("cannot write %s", args[1]);
  return 0;
}

int PatchApply(const std::vector<std::string>& args) {
  if (args.size() != 3) return Fail("%s", "usage: zndtool patch-apply PATCH OLD NEW");
  Bytes blob, oldData;
  if (!ReadWhole(args[0], &blob)) return Fail("cannot read %s", args[0]);
  if (!ReadWhole(args[1], &oldData)) return Fail("cannot read %s", args[1]);
  // The patch calls below take 32-bit sizes, and without this test the casts would cut larger ones
  // silently.
  if (blob.size() > UINT32_MAX || oldData.size() > UINT32_MAX)
    return Fail("%s", "files of 4 GiB or more are not patched");
  std::string reason;
  std::unique_ptr<Halvorn::Patch::Patch> patch =
      Halvorn::Patch::OpenPatch(blob.data(), static_cast<uint32_t>(blob.size()), &reason);
  if (!patch) return Fail("cannot open the patch: %s", reason);
  std::string mismatch;
  if (!patch->VerifySource(oldData.data(), static_cast<uint32_t>(oldData.size()), &mismatch))
    return Fail("the old file is not the patch's source %s", mismatch);
  Bytes out(patch->TargetSize());
  if (!patch->Apply(oldData.data(), static_cast<uint32_t>(oldData.size()), out.data(),
                    static_cast<uint32_t>(out.size())))
    return Fail("the patch does not apply%s", LastErrorText().empty() ? "" : ": " + LastErrorText());
  // Only a V2Patch carries a digest of its result. For other kinds the cast gives null and the
  // result is written without this check.
  if (auto* v2 = dynamic_cast<Halvorn::Patch::V2Patch*>(patch.get())) {
    uint8_t digest[16];
    Zendra::Md5Digest(digest, out.data(), out.size());
    if (std::memcmp(digest, v2->ResultMd5(), 16) != 0) {
      // 32 hex digits and the terminator.
      char want[33], got[33];
      Halvorn::String::DigestToHex(v2->ResultMd5(), want);
      Halvorn::String::DigestToHex(digest, got);
      return Fail("%s", std::string("the result's MD5 is ") + got + ", the patch expects " + want);
    }
  }
  if (!WriteWhole(args[2], out)) return Fail("cannot write %s", args[2]);
  return 0;
}

}  // namespace zndtool
