// Frame specifications of the content-network builder: how one object is cut into blocks and
// how each block is encoded, as a short text, and the streaming writer that encodes an object
// block by block into a file (the blocks themselves come from testing/frame-writer).
//
// Grammar:
//   spec  := ["flat:"] block ("," block)*
//   block := mode [":" size]
//   mode  := "N" | "Z" | "4" | "E" ["S" | "A"] inner | "F(" spec ")"
//   inner := "N" | "Z" | "4"
//   size  := digits ["K" | "M"]          (KiB, MiB)
// Blocks take their size in order; a block without a size takes the rest (only the last may
// lack one), and a sized last block repeats until the data ends. "flat:" writes header size 0
// (no block table), which allows exactly one block. 'E' encrypts its inner block with the
// build's crypt key (Salsa20 'S', the default, or ARC4 'A'); 'F' holds a nested frame.
// Examples: "Z" (one zlib block with a table), "Z:64K" (zlib blocks of 64 KiB), "flat:N",
// "N:100,Z:4K", "EZ", "EA4", "F(Z:16K)", "F(flat:Z)".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/frame-writer/frame_writer.h"

namespace contentnetwork {

using Bytes = std::vector<uint8_t>;

struct FrameSpec;

struct FrameBlockRule {
  char mode = 'N';                    // 'N', 'Z', '4', 'E' or 'F'
  uint64_t size = 0;                  // 0: the rest of the data
  char cipher = 'S';                  // 'E'
  char inner = 'Z';                   // 'E': the encrypted block's mode
  std::shared_ptr<FrameSpec> nested;  // 'F'
};

struct FrameSpec {
  bool table = true;
  std::vector<FrameBlockRule> blocks;

  // The frame layout as the builder reads it back (normalised: sizes in bytes).
  std::string Text() const;
  bool UsesEncryption() const;
};

// Throws std::invalid_argument naming the problem.
FrameSpec ParseFrameSpec(const std::string& text);

// The key that 'E' blocks name and use.
struct CryptKey {
  Bytes name;   // the key id, 4 to 16 bytes
  Bytes value;  // the key, 16 bytes
};

// The blocks of a frame over size bytes, for the frame writer. Throws std::invalid_argument
// when the layout cannot cover the data (a flat frame of several blocks, 'E' without a key).
std::vector<framewriter::BlockSpec> LayOut(const FrameSpec& spec, uint64_t size, const CryptKey* key);

// The ESpec text the encoding table lists for objects of this frame layout, e.g.
// "b:{64K*=z}", "z", "b:{100=n,*=e:{1122334455667788,s,z}}".
std::string ESpecText(const FrameSpec& spec, const CryptKey* key);

// Reads size bytes at offset of the object's decoded data into out.
using DataReader = std::function<void(uint64_t offset, uint64_t size, uint8_t* out)>;

// Where an object is written: bytes are appended at the end; the header is written back into
// the room left for it.
class ObjectSink {
 public:
  virtual ~ObjectSink() = default;
  virtual void Append(const uint8_t* data, size_t size) = 0;
  virtual void WriteAt(uint64_t offset, const uint8_t* data, size_t size) = 0;
  virtual uint64_t position() const = 0;
};

struct WrittenFrame {
  Bytes ckey;  // MD5 of the decoded data
  Bytes ekey;  // MD5 of the header with a block table, else of the whole object
  uint64_t size = 0;
  uint64_t headerSize = 0;
};

// Encodes size bytes from read into a frame at the sink's position, one block in memory at a
// time.
WrittenFrame WriteFrame(const FrameSpec& spec, const CryptKey* key, uint64_t size, const DataReader& read,
                        ObjectSink& sink);

// The same for data in memory.
WrittenFrame WriteFrame(const FrameSpec& spec, const CryptKey* key, const Bytes& data, ObjectSink& sink);

// A sink that collects the object in memory.
class MemorySink : public ObjectSink {
 public:
  void Append(const uint8_t* data, size_t size) override;
  void WriteAt(uint64_t offset, const uint8_t* data, size_t size) override;
  uint64_t position() const override { return bytes.size(); }
  Bytes bytes;
};

}  // namespace contentnetwork
