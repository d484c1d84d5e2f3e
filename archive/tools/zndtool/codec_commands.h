// zndtool's commands over the compression multiplexer and the patch formats.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zndtool {

// TYPES of the compression options: comma-separated names or type numbers, each with ":LEVEL".
bool ParseCompressionList(const std::string& text, std::vector<uint16_t>* list);

// zcomp [--list TYPES] [--block N] IN OUT: IN in blocks of N bytes (default 4,096), each a
// compressed block of the multiplexer with the list (default "zlib"). TYPES: comma-separated
// entries, each a name (zlib, zero-run, zero-run+zlib, implode) or a type number (0x22), with
// an optional ":LEVEL". OUT: "ZCMP", the block size (u32), the input size (u64), then for each
// block its stored length (u32) and its bytes; little-endian.
int Zcomp(const std::vector<std::string>& args);
// unzcomp IN OUT: the reverse; every block must decode to its full length.
int Unzcomp(const std::vector<std::string>& args);
// patch-apply PATCH OLD NEW: checks that OLD is the patch's source, applies, and for chunked
// patches checks the result's MD5.
int PatchApply(const std::vector<std::string>& args);

}  // namespace zndtool
