// Writes encoded-data frames ("QFRM") for tests and fixture trees: every block mode (plain,
// zlib, LZ4 stream, encrypted with Salsa20 or ARC4, nested frame), with or without a block
// table. Written from the format alone; it shares no code with the decoder it feeds.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace framewriter {

using Bytes = std::vector<uint8_t>;

struct BlockSpec {
  char mode = 'N';  // 'N', 'Z', '4', 'E' or 'F'
  size_t size = 0;  // decoded bytes this block takes of the input
  int zlibLevel = 6;
  unsigned lz4Shift = 16;  // LZ4 block size 1 << shift
  // 'E': the key id named in the header, the key bytes, the IV and the cipher ('S' or 'A');
  // inner[0] is the block that is encrypted.
  Bytes keyName;
  Bytes key;
  Bytes iv;
  char cipher = 'S';
  // 'E': one block; 'F': the nested frame's blocks.
  std::vector<BlockSpec> inner;
  bool innerTable = true;  // 'F': whether the nested frame has a block table
};

struct Frame {
  Bytes bytes;
  std::array<uint8_t, 16> ekey{};  // MD5 of the header with a table, else of all bytes
  uint64_t headerSize = 0;
  std::vector<uint64_t> rawSizes;  // of each block
};

// A frame of the given blocks over data (the block sizes must add up to size; a block of size 0
// takes the rest). table false writes header size 0, which allows one block only.
Frame WriteFrame(const std::vector<BlockSpec>& blocks, bool table, const uint8_t* data, size_t size);
// A frame of ready raw blocks with the given logical sizes (for frames that break rules on
// purpose); table false takes exactly one block.
Frame AssembleFrame(const std::vector<Bytes>& rawBlocks, const std::vector<uint64_t>& logicalSizes, bool table);
// One raw block (mode byte first) as the index-th block of its frame.
Bytes WriteBlock(const BlockSpec& spec, const uint8_t* data, size_t size, uint32_t index);
// count blocks of mode over size bytes, each blockSize long but the last.
std::vector<BlockSpec> EvenBlocks(char mode, size_t blockSize, size_t size);

// The building blocks, also used on their own by tests.
std::array<uint8_t, 16> Md5(const uint8_t* data, size_t size);
Bytes Lz4Stream(const uint8_t* data, size_t size, unsigned shift);
void Salsa20Xor(const uint8_t* key, size_t keySize, const uint8_t nonce[8], uint64_t offset, uint8_t* data,
                size_t size);
// ARC4 keystream after dropping drop bytes, XORed into data.
void Arc4Xor(const uint8_t* key, size_t keySize, size_t drop, uint8_t* data, size_t size);

}  // namespace framewriter
