// Test-only reader of whole archive files, written from the layouts and archive/FORMAT.md alone
// (it shares no code with the library): it decodes the header, the classic tables, the
// listfile, the attributes and every member that is stored plainly or in sectors of the
// multiplexer's zlib and zero-run blocks, checks table digests and the members' digest
// trailers, and checks that the header, members, free regions, trailers and tables tile the
// archive without overlap. Enciphered and imploded members are not decoded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "testing/archive-fixtures/archive_writer.h"

namespace archivefixtures {

struct InspectedMember {
  uint64_t position = 0;
  uint64_t storedSize = 0;
  uint64_t fileSize = 0;
  uint32_t flags = 0;
  std::string name;  // from the listfile; empty when it names none
  uint32_t crc = 0;
  uint8_t md5[16] = {};
  bool decoded = false;
  Bytes content;
};

struct Inspection {
  // Fatal: the archive could not be read at all (the members are then incomplete).
  std::string error;
  // Everything else found wrong: overlaps, gaps, digests, undecodable members.
  std::vector<std::string> problems;
  int version = 0;
  uint32_t sectorSize = 0;
  int32_t rawChunkSize = 0;
  uint64_t archiveSize = 0;
  bool tablesCompressed = false;
  bool packedTables = false;
  std::vector<InspectedMember> members;
  // Bytes of the archive no region covers (digest trailers that cannot be split into regions
  // of their own leave a few).
  uint64_t unusedBytes = 0;
  // The member of a name (-1 when absent).
  int Find(const std::string& name) const;
};

// `start` is the archive's offset in the file.
Inspection InspectArchive(const Bytes& file, uint64_t start = 0);

// The zero-run code's decoder (block type 0x20).
bool ZeroRunDecode(const uint8_t* data, size_t length, Bytes* out);

}  // namespace archivefixtures
