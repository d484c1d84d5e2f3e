// The writers of the archive's tables and header (steps of writing archive changes). Each
// places its table at the data end, stores it (compressed when the archive's tables are,
// enciphered), and records position, size and digest in the header image.
#pragma once

#include <cstdint>
#include <string>

namespace System_Zendra {
class ArchiveFileHandle;
}

namespace Zendra {

struct Archive;

// The "HET" and "BET" tables of versions 2 and 3, built from the members and the listfile text
// (none when the text is empty).
bool WritePackedTables(Archive* archive, const std::string& listfileText);
bool WriteNewHashTable(Archive* archive);
bool WriteNewBlockTable(Archive* archive);
bool WriteHashTable(Archive* archive);
// *wide: some data position needs more than 32 bits (the extended table follows).
bool WriteBlockTable(Archive* archive, bool* wide);
bool WriteExtendedBlockTable(Archive* archive);
bool WriteArchiveHeader(Archive* archive);
// One MD5 per chunk of the written bytes, in place at the buffer's start, written at position.
bool WriteChunkDigests(const System_Zendra::ArchiveFileHandle& file, uint8_t* buffer, uint64_t position,
                       uint64_t length, int32_t chunkSize);

}  // namespace Zendra
