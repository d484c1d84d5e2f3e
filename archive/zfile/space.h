// Space inside a writable archive: the data end, the space promised to members being created,
// and the free list kept in the entries of deleted members. Every size that covers member data
// counts its digest trailer (one MD5 per raw chunk) unless it is said to be final.
//
// Ownership: the member vector belongs to the archive lock, the data end, the reservation and
// the free list to the space lock, which is always taken inside the archive lock. Every function
// here takes both itself and holds neither when it returns, so a writer never keeps a lock
// across calls; a writer owns the extent it was given until it hands back what it did not use.
#pragma once

#include <cstdint>

namespace Zendra {

struct Archive;

// The bytes still addressable: the format's limit (2^32 - 1 for version 0, 2^48 - 1 for the
// others) less the tables' and names' room, the reservation, the data end and 65,536; -1 when
// the archive holds packed tables.
int64_t GetFreeSpace(Archive* archive);
// Promises room for a member of `size` bytes; false when it does not fit.
bool ReserveSpace(Archive* archive, uint64_t size);
// Gives back a promise (a member that is complete, or was never written).
void ReleaseReservation(Archive* archive, uint64_t size);
// A position for `size` bytes: from the free list when asked and a region fits (best fit; the
// rest of the region stays free), else at the data end, which grows past it.
uint64_t AllocateSpace(Archive* archive, uint64_t size, bool useFreeList, bool final);
// When [position, position + oldSize) ends the data, the data end moves to position + newSize
// (never below the write floor).
void AdjustDataEnd(Archive* archive, uint64_t position, uint64_t oldSize, uint64_t newSize, bool final);
// A sector writer that was given `claimed` bytes at position and used `written` of them: the
// unused tail is given back and the member's promise of `reservedSize` released.
void CommitReservation(Archive* archive, uint64_t position, uint64_t claimed, uint64_t written, uint64_t reservedSize);
// Gives back `length` final bytes at position: the data end moves back when they end the data,
// else they become free regions of their own (entries without the exists flag).
void ReleaseExtent(Archive* archive, uint64_t position, uint64_t length);
// Once per preparation: the data end after every member and free region, then the free list.
void InitDataEnd(Archive* archive, uint32_t headerSize);
// Rebuilds the free list from the entries without the exists flag: touching regions merge into
// one; free regions that end the data return to the data end.
void RebuildFreeList(Archive* archive);

}  // namespace Zendra
