// Patches: turn the bytes of an earlier version of a file into the later version.
//
// Two containers exist. The legacy form has a 24-byte header (size 24, version 4, transform
// flag, CRC-32 and size of the source, target size, two unread words) and the transform data
// behind it. The chunked form is a sequence of chunks: "PTCH" (source and target size), "MD5_"
// (source and result digests) and "XFRM" (transform type and data). The transforms: "COPY",
// "BSDP" ("BSDIFF40" data), "BSD0" (the same, run-packed), "COUP" and "CPOG".
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "archive/patch/patch_buffer.h"

namespace Halvorn::Patch {

inline constexpr uint32_t kLegacyHeaderSize = 24;

class Patch {
 public:
  virtual ~Patch() = default;
  virtual uint32_t SourceSize() const = 0;
  virtual uint32_t TargetSize() const = 0;
  virtual uint32_t TransformType() const = 0;  // a tag: TAG_COPY, TAG_BSDP, ...
  virtual const char* TypeName() const = 0;
  virtual const uint8_t* TransformData(uint32_t* length) const = 0;
  virtual uint32_t DataOffset() const = 0;  // where the transform data begins in the blob
  virtual bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* destination,
                     uint32_t destinationLength) = 0;
  // Whether the data is the source the patch was made for; a mismatch appends its reason to
  // *errorText when given.
  virtual bool VerifySource(const uint8_t* data, uint32_t length, std::string* errorText) const = 0;
};

class LegacyPatch : public Patch {
 public:
  // The buffer holds at least the 24-byte header, checked by the opener.
  explicit LegacyPatch(std::unique_ptr<PatchBuffer> buffer);
  uint32_t SourceSize() const override { return m_sourceSize; }
  uint32_t TargetSize() const override { return m_targetSize; }
  uint32_t TransformType() const override { return m_transform; }
  const char* TypeName() const override { return "legacy"; }
  const uint8_t* TransformData(uint32_t* length) const override;
  uint32_t DataOffset() const override { return kLegacyHeaderSize; }
  // The destination must hold the target size and the source must be the one the header names
  // (size and CRC-32). BSDP and BSD0 write the target size's bytes; COPY and CPOG copy the
  // transform data; COUP fails.
  bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t destinationLength) override;
  bool VerifySource(const uint8_t* data, uint32_t length, std::string* errorText) const override;
  uint32_t SourceCrc() const { return m_sourceCrc; }

 private:
  uint32_t m_transform;
  uint32_t m_sourceCrc;
  uint32_t m_sourceSize;
  uint32_t m_targetSize;
  std::unique_ptr<PatchBuffer> m_buffer;
};

class V2Patch : public Patch {
 public:
  // The chunks lie within the buffer's available bytes (checked by the opener).
  V2Patch(std::unique_ptr<PatchBuffer> buffer, uint32_t patchChunk, uint32_t md5Chunk, uint32_t transformChunk);
  uint32_t SourceSize() const override;
  uint32_t TargetSize() const override;
  uint32_t TransformType() const override;
  const char* TypeName() const override { return "v2patch"; }
  const uint8_t* TransformData(uint32_t* length) const override;
  uint32_t DataOffset() const override { return m_dataOffset; }
  // ApplyTransform on the "XFRM" chunk; sizes and digests are the caller's to check.
  bool Apply(const uint8_t* source, uint32_t sourceLength, uint8_t* destination, uint32_t destinationLength) override;
  bool VerifySource(const uint8_t* data, uint32_t length, std::string* errorText) const override;
  const uint8_t* SourceMd5() const { return m_md5 + kChunkHeaderSize; }
  const uint8_t* ResultMd5() const { return m_md5 + kChunkHeaderSize + 16; }

 private:
  const uint8_t* m_patch;
  const uint8_t* m_md5;
  const uint8_t* m_transform;
  uint32_t m_dataOffset;
  std::unique_ptr<PatchBuffer> m_buffer;
};

// Opens a blob held in memory (not copied; it must outlive the patch): the chunked form first,
// then the legacy form. Null when neither opens; *reason (when given) then says why.
std::unique_ptr<Patch> OpenPatch(const uint8_t* blob, uint32_t length, std::string* reason = nullptr);

// Opens, applies and closes.
bool ApplyPatch(const uint8_t* blob, uint32_t blobLength, const uint8_t* source, uint32_t sourceLength,
                uint8_t* destination, uint32_t destinationLength);

// Applies an "XFRM" chunk (header included, size from its header; the whole chunk must be
// there). BSDP and BSD0 fill exactly destinationLength bytes; COPY needs equal lengths (the
// ranges may overlap); COUP fails without an error; anything else records error 1006.
bool ApplyTransform(const uint8_t* transformChunk, uint8_t* destination, uint32_t destinationLength,
                    const uint8_t* source, uint32_t sourceLength);

}  // namespace Halvorn::Patch
