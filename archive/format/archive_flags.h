// The flag families of the archive library. The same numbers mean different things in different
// families (0x10 is "search whatever searchEnable" as an open flag, the lock layer as a stack
// flag and "opened for writing" as an archive flag), so each family is its own enum type.
#pragma once

#include <cstdint>

namespace Zendra {

// Entry flags of a member (block table rows and MemberEntry::flags).
enum MemberFlags : uint32_t {
  MEMBER_EXISTS = 0x80000000,
  MEMBER_CREATED = 0x04000000,  // set at creation, cleared when the member becomes single-unit
  MEMBER_DELETION_MARKER = 0x02000000,
  MEMBER_SINGLE_UNIT = 0x01000000,
  MEMBER_METADATA_MASK = 0x00F00000,  // metadata members; 0x100000 is a delta member
  MEMBER_DELTA = 0x00100000,
  MEMBER_ENCIPHERED_MASK = 0x000F0000,
  MEMBER_KEY_ADJUSTED = 0x00020000,  // the file key also depends on the position and size
  MEMBER_COMPRESSION_MASK = 0x0000FF00,
  MEMBER_OPENABLE_MASK = 0x001FFF00,
  MEMBER_NEW_MEMBER_FLAGS = 0x04000200,  // the flags ZFileCreateFile gives a new member
};

// The compression byte of the entry flags ((flags >> 8) & 0xFF): 2 is the multiplexer, any other
// nonzero value the explode decoder.
inline uint8_t CompressionByte(uint32_t flags) { return static_cast<uint8_t>(flags >> 8); }

// Archive flags (Archive::flags).
enum ArchiveFlags : uint32_t {
  ARCHIVE_WRITABLE = 0x10,
  ARCHIVE_KEEP_MD5 = 0x40,
  ARCHIVE_KEEP_CRC = 0x80,
  ARCHIVE_KEEP_TIME = 0x100,
  ARCHIVE_KEEP_VERIFY = 0x200,
  ARCHIVE_PACKED_TABLES = 0x400,
  ARCHIVE_KEEP_DELTA = 0x1000,
  ARCHIVE_RAW_DELTA = 0x2000,
  ARCHIVE_DELETE_UNPREPARED = 0x10000,
  ARCHIVE_REQUIRE_LOCAL = 0x20000,
};

// Open flags of the file interface and the open operations.
enum OpenFlags : uint32_t {
  OPEN_LOOSE_BY_NAME = 0x1,        // loose-file mode 1: the name itself, or relative to baseDirectory
  OPEN_LOOSE_IN_BASE = 0x2,        // loose-file mode 2: the file-name part in baseDirectory
  OPEN_WRITE = 0x4,                // open for writing (plain files: mode 514)
  OPEN_LOOSE_ONLY = 0x8,           // look for loose files only
  OPEN_SEARCH_ALL = 0x10,          // search archives whatever their searchEnable and searchHold
  OPEN_LOCKED = 0x20,              // add the lock layer
  OPEN_UNBUFFERED = 0x40,          // unbuffered layer (and align unit)
  OPEN_WRITE_VERIFY = 0x80,        // write verification (and align unit)
  OPEN_IN_PLACE = 0x200,           // rewrite in place; prepares the archive for writing
  OPEN_RAW = 0x400,                // no sector decoding, no checksum layer
  OPEN_STANDALONE_REPAIR = 0x800,  // the standalone error handler
  OPEN_LOWER_ARCHIVES = 0x1000,    // search only archives with lower ids than the given one
  OPEN_RESOLVE_METADATA = 0x2000,
  OPEN_FILE_MODE_13 = 0x8000,     // plain files: file mode 13 (read + write + share read)
  OPEN_REOPEN = 0x10000,          // request flag: a reopen from the metadata layer
  OPEN_NO_TABLE_SPACE = 0x20000,  // the sector table is allocated on the heap
  OPEN_BELOW_STREAMING = 0x40000000,
};

// Stack flags: one bit per IO layer.
enum StackFlags : uint32_t {
  STACK_TERMINAL = 0,
  STACK_FILE = 0x1,
  STACK_ARCHIVE_READ = 0x2,
  STACK_MEMORY = 0x4,
  STACK_CHECKSUM = 0x8,
  STACK_LOCK = 0x10,
  STACK_UNBUFFERED = 0x40,
  STACK_ALIGN_UNIT = 0x80,
  STACK_WRITE_VERIFY = 0x100,
  STACK_METADATA = 0x200,
  STACK_DELTA = 0x400,
  STACK_MD5_BLOCKS = 0x4000,
  STACK_NO_OFFSET_SHIFT = 0x8000,
};

}  // namespace Zendra
