/*
 * Opens a patch blob in either container and runs its transform to build the new data. OpenPatch
 * tries the chunked form and turns to the legacy one only while the reason text is still empty, so
 * that text steers control as well as explaining a failure. In both forms BSDP data goes straight
 * to ApplyBsdiff and BSD0 data through ApplyPacked first. The legacy object checks source size and
 * CRC-32 inside Apply; the chunked one compares no digest there, so VerifySource is a separate
 * call.
 */
#include "archive/patch/patch.h"

#include <cstdio>
#include <cstring>

#include "archive/common/archive_error.h"
#include "archive/hash/crc32.h"
#include "archive/hash/md5.h"
#include "archive/patch/bsdiff.h"
#include "base/strings/hex.h"

namespace Halvorn::Patch {
namespace {

// Legacy transform flags.
uint32_t TransformForFlag(uint8_t flag) {
  // The flag is matched whole, not as a bit mask: 3 gives 0, not a mix of 1 and 2. No tag is 0, so
  // OpenLegacy can take 0 as invalid.
  switch (flag) {
    case 1:
      return TAG_COPY;
    case 2:
      return TAG_BSDP;
    case 4:
      return TAG_BSD0;
    case 16:
      return TAG_CPOG;
    case 32:
      return TAG_COUP;
    default:
      return 0;
  }
}

bool ApplyPacked(const uint8_t* data, uint32_t length, bool legacy, const uint8_t* source, uint32_t sourceLength,
                 uint8_t* destination, uint32_t destinationLength) {
  UnpackedBuffer unpacked;
  uint32_t unpackedLength = 0;
  // The unpacked copy must live until ApplyBsdiff returns. A failed unpack leaves the destination
  // untouched.
  if (!UnpackBsd0(data, length, legacy, &unpacked, &unpackedLength)) return false;
  return ApplyBsdiff(unpacked.get(), unpackedLength, source, sourceLength, destination, destinationLength);
}

// The chunked form; false with *reason empty when there is no "PTCH" chunk at all.
std::unique_ptr<Patch> OpenChunked(const uint8_t* blob, uint32_t length, std::string* reason) {
  auto buffer = std::make_unique<PatchBuffer>(blob, length);
  uint64_t patchAt = 0, md5At = 0, transformAt = 0;
  ChunkHeader header;
  // A "PTCH" header with fewer than 16 bytes left also returns with the reason empty, so OpenPatch
  // goes on to the legacy form.
  if (!FindChunk(*buffer, TAG_PTCH, 0, &patchAt, &header) || !buffer->Require(patchAt, kPatchChunkSize)) return nullptr;
  // Each search restarts at 0, so the three chunks may come in any order. The 40 bytes are
  // required here because SourceMd5 and ResultMd5 read without a check.
  const bool haveMd5 = FindChunk(*buffer, TAG_MD5, 0, &md5At, &header) && buffer->Require(md5At, kMd5ChunkSize);
  if (!haveMd5) *reason = "New style patch - couldn't find MD5 chunk";
  // The transform data is the rest of the chunk, which must be there whole.
  ChunkHeader transform;
  // A size of at least 12 keeps the subtraction in TransformData from wrapping; 12 itself means no
  // data.
  const bool haveTransform = FindChunk(*buffer, TAG_XFRM, 0, &transformAt, &transform) &&
                             transform.size >= kTransformHeaderSize && buffer->Require(transformAt, transform.size);
  if (!haveTransform && reason->empty()) *reason = "New style patch - couldn't find transform chunk";
  if (!haveMd5 || !haveTransform) return nullptr;
  // The offsets passed Require against a 32-bit length, so the casts lose nothing.
  return std::make_unique<V2Patch>(std::move(buffer), static_cast<uint32_t>(patchAt), static_cast<uint32_t>(md5At),
                                   static_cast<uint32_t>(transformAt));
}

std::unique_ptr<Patch> OpenLegacy(const uint8_t* blob, uint32_t length, std::string* reason) {
  // Covers the header reads below and those of the LegacyPatch constructor, which go up to byte
  // 15.
  if (length < kLegacyHeaderSize) {
    *reason = "Failed to read old-style header - too short?";
    return nullptr;
  }
  const uint16_t headerSize = static_cast<uint16_t>(blob[0] | blob[1] << 8);
  if (headerSize != kLegacyHeaderSize)
    *reason = "Old style patch - header size mismatch";
  else if (blob[2] != 4)
    *reason = "Old style patch - version mismatch";
  else if (TransformForFlag(blob[3]) == 0)
    *reason = "Old style patch - Invalid flag for transform type";
  // The reason doubles as the failure flag, so it must be empty on entry.
  if (!reason->empty()) return nullptr;
  return std::make_unique<LegacyPatch>(std::make_unique<PatchBuffer>(blob, length));
}

}  // namespace

LegacyPatch::LegacyPatch(std::unique_ptr<PatchBuffer> buffer) : m_buffer(std::move(buffer)) {
  const uint8_t* h = m_buffer->Data();
  m_transform = TransformForFlag(h[3]);
  m_sourceCrc = ReadLe32(h + 4);
  m_sourceSize = ReadLe32(h + 8);
  m_targetSize = ReadLe32(h + 12);
}

const uint8_t* LegacyPatch::TransformData(uint32_t* length) const {
  *length = m_buffer->Length() - kLegacyHeaderSize;
  return m_buffer->Data() + kLegacyHeaderSize;
}

bool LegacyPatch::Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                        uint32_t destinationLength) {
  if (destinationLength < m_targetSize || sourceLength != m_sourceSize) return false;
  if (Zendra::ComputeCrc32(source, sourceLength, 0) != m_sourceCrc) return false;
  // Holds at once for the in-memory buffer OpenLegacy makes; a stream-backed one would load its
  // whole tail here, before the data is read.
  if (!m_buffer->Require(0, m_buffer->Length())) return false;
  uint32_t dataLength = 0;
  const uint8_t* data = TransformData(&dataLength);
  switch (m_transform) {
    case TAG_BSDP:
    case TAG_BSD0:
      // At least 8 bytes of data must follow the header: a 31-byte blob fails even when the target
      // size is 0.
      if (m_buffer->Length() < kLegacyHeaderSize + 8) return false;
      // The result is the target size's bytes at the start of the destination.
      if (m_transform == TAG_BSDP)
        return ApplyBsdiff(data, dataLength, source, sourceLength, destination, m_targetSize);
      return ApplyPacked(data, dataLength, true, source, sourceLength, destination, m_targetSize);
    case TAG_COPY:
    case TAG_CPOG:
      // The limit is the destination, not the target size: 12 bytes of data with a target of 11
      // fail for an 11-byte destination but are copied whole into a 12-byte one.
      if (dataLength > destinationLength) return false;
      if (dataLength > 0) std::memmove(destination, data, dataLength);
      return true;
    default:
      return false;
  }
}

bool LegacyPatch::VerifySource(const uint8_t* data, uint32_t length, std::string* errorText) const {
  const uint32_t actual = Zendra::ComputeCrc32(data, length, 0);
  if (actual == m_sourceCrc) return true;
  if (errorText) {
    char text[96];
    std::snprintf(text, sizeof text, "(CRC mismatch: expected 0x%08x, actual 0x%08x.)", m_sourceCrc, actual);
    *errorText += text;
  }
  return false;
}

// Members are initialised in the order the class declares them, so the three pointers are taken
// before m_buffer, declared last, empties the parameter. Moving m_buffer up in the class would
// make them read through a null pointer.
V2Patch::V2Patch(std::unique_ptr<PatchBuffer> buffer, uint32_t patchChunk, uint32_t md5Chunk, uint32_t transformChunk)
    : m_patch(buffer->Data() + patchChunk),
      m_md5(buffer->Data() + md5Chunk),
      m_transform(buffer->Data() + transformChunk),
      m_dataOffset(transformChunk + kTransformHeaderSize),
      m_buffer(std::move(buffer)) {}

uint32_t V2Patch::SourceSize() const { return ReadLe32(m_patch + 8); }
uint32_t V2Patch::TargetSize() const { return ReadLe32(m_patch + 12); }
uint32_t V2Patch::TransformType() const { return ReadLe32(m_transform + 8); }

const uint8_t* V2Patch::TransformData(uint32_t* length) const {
  *length = ReadLe32(m_transform + 4) - kTransformHeaderSize;
  return m_transform + kTransformHeaderSize;
}

bool V2Patch::Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t destinationLength) {
  return ApplyTransform(m_transform, destination, destinationLength, source, sourceLength);
}

bool V2Patch::VerifySource(const uint8_t* data, uint32_t length, std::string* errorText) const {
  uint8_t actual[16];
  Zendra::Md5Digest(actual, data, length);
  if (std::memcmp(actual, SourceMd5(), 16) == 0) return true;
  if (errorText) {
    // 32 hex digits and the terminator.
    char expectedHex[33], actualHex[33];
    Halvorn::String::DigestToHex(SourceMd5(), expectedHex);
    Halvorn::String::DigestToHex(actual, actualHex);
    *errorText += "(MD5 mismatch: expected 0x";
    *errorText += expectedHex;
    *errorText += ", actual 0x";
    *errorText += actualHex;
    *errorText += ".)";
  }
  return false;
}

std::unique_ptr<Patch> OpenPatch(const uint8_t* blob, uint32_t length, std::string* reason) {
  std::string text;
  std::unique_ptr<Patch> patch;
  if (blob) {
    patch = OpenChunked(blob, length, &text);
    // A chunked failure that gave a reason is final; the legacy form would only replace it with a
    // misleading one.
    if (!patch && text.empty()) patch = OpenLegacy(blob, length, &text);
  }
  // Only a null blob gets here without a text, since OpenLegacy sets one on each failure.
  if (!patch && text.empty()) text = "Unknown patch type!";
  if (reason) *reason = patch ? std::string() : text;
  return patch;
}

bool ApplyPatch(const uint8_t* blob, uint32_t blobLength, const uint8_t* source, uint32_t sourceLength,
                uint8_t* destination, uint32_t destinationLength) {
  std::unique_ptr<Patch> patch = OpenPatch(blob, blobLength);
  return patch && patch->Apply(source, sourceLength, destination, destinationLength);
}

bool ApplyTransform(const uint8_t* transformChunk, uint8_t* destination, uint32_t destinationLength,
                    const uint8_t* source, uint32_t sourceLength) {
  const uint32_t size = ReadLe32(transformChunk + 4);
  // A size below 12 leaves the type unread and 0, which ends in the error record below.
  const uint32_t type = size >= kTransformHeaderSize ? ReadLe32(transformChunk + 8) : 0;
  const uint32_t dataLength = size >= kTransformHeaderSize ? size - kTransformHeaderSize : 0;
  const uint8_t* data = transformChunk + kTransformHeaderSize;
  switch (type) {
    case TAG_BSDP:
      return ApplyBsdiff(data, dataLength, source, sourceLength, destination, destinationLength);
    case TAG_BSD0:
      return ApplyPacked(data, dataLength, false, source, sourceLength, destination, destinationLength);
    case TAG_COPY:
      if (destinationLength != sourceLength) break;
      // Patching in place needs no copy, and memmove allows a partial overlap.
      if (destination != source && sourceLength > 0) std::memmove(destination, source, sourceLength);
      return true;
    case TAG_COUP:
      return false;
    default:
      break;
  }
  // Reached by COPY with unequal lengths, by CPOG and by unknown types. A failed BSDP or BSD0 has
  // already returned without this record.
  Zendra::SetArchiveError(Zendra::ERROR_TRANSFORM, "%s - apply patch error %u %u %u %u",
                          "Halvorn::Patch::ApplyTransform", type, dataLength, destinationLength, sourceLength);
  return false;
}

}  // namespace Halvorn::Patch
