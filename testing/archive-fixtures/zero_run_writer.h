// Test-only writer of zero-run coded data (compressed block type 0x20), from the layout alone:
// the 32-bit big-endian length, then zero runs of 3 to 130 (control 0x00-0x7F) and literal runs
// of 1 to 128 bytes (control 0x80-0xFF followed by the bytes).
#pragma once

#include <cstdint>
#include <vector>

namespace archivefixtures {

std::vector<uint8_t> ZeroRunData(const std::vector<uint8_t>& data);

}  // namespace archivefixtures
