/*
 * Carries out zndtool's list, extract and dump commands on an archive. Each command first hands
 * its arguments to OpenFromArgs, which takes the leading options and the archive path and leaves
 * the rest to the command; from then on the command owns the archive id and closes it on every way
 * out. Names come from ListMembers, which pairs the archive's name list with member entries.
 * Results go to standard output and problems to standard error, and the return value is the exit
 * status: 0 for success, 1 for a failure and 2 for wrong arguments after the archive path.
 */
#include "archive/tools/zndtool/archive_commands.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/format/archive_flags.h"
#include "archive/hash/lookup3.h"
#include "archive/io/io_handlers.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/listfile.h"
#include "archive/zfile/open_archive.h"
#include "archive/zfile/zfile.h"
#include "base/file/file.h"
#include "base/strings/hex.h"

namespace zndtool {
namespace {

using namespace Zendra;

// An id of 0 means that no archive is open, which List relies on to tell a failed open from
// surplus arguments.
struct Opened {
  uint64_t id = 0;
  std::vector<std::string> rest;
};

// Options, then the archive path; the remaining arguments are handed back.
bool OpenFromArgs(const std::vector<std::string>& args, Opened* out) {
  OpenArchiveOptions options;
  size_t i = 0;
  // Options end at the first argument without a leading "--". For "--packed a out x" the loop
  // stops at i = 1, "a" is the archive and rest becomes {out, x}.
  for (; i < args.size() && args[i].rfind("--", 0) == 0; ++i) {
    if (args[i] == "--packed") {
      options.flags |= ARCHIVE_PACKED_TABLES | ARCHIVE_KEEP_CRC | ARCHIVE_KEEP_MD5 | ARCHIVE_KEEP_TIME;
    } else if (args[i] == "--start" && i + 1 < args.size()) {
      // Base 0 accepts decimal, 0x hexadecimal and leading-zero octal. A "--start" with nothing
      // after it fails the bounds test above and is reported as an unknown option.
      options.start = std::strtoull(args[++i].c_str(), nullptr, 0);
    } else {
      std::fprintf(stderr, "zndtool: unknown option %s\n", args[i].c_str());
      return false;
    }
  }
  if (i >= args.size()) {
    std::fprintf(stderr, "zndtool: no archive given\n");
    return false;
  }
  std::string why;
  out->id = OpenArchive(args[i].c_str(), options, &why);
  if (!out->id) {
    std::fprintf(stderr, "zndtool: cannot open %s: %s\n", args[i].c_str(), why.c_str());
    return false;
  }
  out->rest.assign(args.begin() + static_cast<long>(i) + 1, args.end());
  return true;
}

// The listed members (special names included) with their entries.
struct Listed {
  std::string name;
  MemberEntry entry;
};

// Returns copies, so the result stays usable after the name list is released. When the tables
// cannot be loaded it is empty, with no message of its own.
std::vector<Listed> ListMembers(uint64_t id) {
  std::vector<Listed> out;
  Archive* a = GetArchivePtr(false, id);
  if (!a || !InitializeTables(a)) return out;
  const bool complete = AcquireListfile(a);
  for (const NameListEntry& n : a->nameList) {
    Listed l{n.name, {}};
    int64_t index = n.memberIndex;
    // A name not yet tied to a member is looked up by its hash; a negative result means the
    // archive has no such member, and the name is skipped.
    if (index == kSlotUnused) index = a->FindMemberIndex(n.name, NameHash64(n.name));
    if (index < 0 || !a->GetMemberEntry(static_cast<uint32_t>(index), &l.entry)) continue;
    if (!(l.entry.flags & MEMBER_EXISTS)) continue;
    out.push_back(l);
  }
  // Pairs with AcquireListfile; the early return above comes before the acquire and so needs no
  // release.
  ReleaseListfile(a, true);
  if (!complete) std::fprintf(stderr, "zndtool: the archive's listfile does not name every member\n");
  return out;
}

std::string Error() {
  const Halvorn::File::ErrorRecord* e = Halvorn::File::GetErrorMessages();
  return e ? e->message : "unknown error";
}

// The member's name as a path below DIR, or "" when it would leave it.
std::string SafeOutputPath(const std::string& dir, const std::string& name) {
  std::string relative;
  // Backslashes become slashes first, so the checks below see both separators alike: "a\b.txt"
  // under "out" gives "out/a/b.txt", and "a\..\b" is refused.
  for (char c : name) relative += c == '\\' ? '/' : c;
  if (relative.empty() || relative[0] == '/') return "";
  size_t start = 0;
  // The bound includes the size itself so that a trailing slash is caught: for "a/" the second
  // round starts at 2, finds an empty part and refuses the name.
  while (start <= relative.size()) {
    const size_t end = relative.find('/', start);
    const std::string part = relative.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part.empty() || part == "." || part == "..") return "";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return dir + "/" + relative;
}

bool ExtractOne(uint64_t id, const std::string& name, const std::string& path) {
  System_Zendra::ArchiveFileHandle h;
  // The member is opened before any folder or file is made, so a name that cannot be opened leaves
  // nothing on disk.
  if (!ZFileOpenFileEx(name.c_str(), id, OPEN_SEARCH_ALL, &h)) {
    std::fprintf(stderr, "zndtool: cannot open %s: %s\n", name.c_str(), Error().c_str());
    return false;
  }
  if (!Halvorn::File::CreateParentDirectory(path.c_str())) {
    std::fprintf(stderr, "zndtool: cannot create the folder of %s\n", path.c_str());
    return false;
  }
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "zndtool: cannot write %s\n", path.c_str());
    return false;
  }
  std::vector<uint8_t> buffer(1 << 20);
  bool ok = true;
  for (uint64_t left = h.GetSize(); left > 0 && left != ~uint64_t{0} && ok;) {
    const uint32_t want = static_cast<uint32_t>(std::min<uint64_t>(left, buffer.size()));
    uint32_t done = 0;
    // A short read counts as a failure, as does a short write. A member of 2.5 MiB takes three
    // rounds: 1 MiB, 1 MiB and 0.5 MiB.
    ok =
        ZFileReadFile(&h, buffer.data(), want, &done) && done == want && std::fwrite(buffer.data(), 1, done, f) == done;
    left -= done;
  }
  // fclose stands first so that it runs even after a failed copy; it also reports errors from data
  // still buffered by stdio.
  ok = std::fclose(f) == 0 && ok;
  if (!ok) std::fprintf(stderr, "zndtool: cannot read %s: %s\n", name.c_str(), Error().c_str());
  ZFileCloseFile(&h);
  return ok;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string out;
  char pair[3];
  for (size_t i = 0; i < n; ++i) std::snprintf(pair, sizeof pair, "%02x", bytes[i]), out += pair;
  return out;
}

}  // namespace

int List(const std::vector<std::string>& args) {
  Opened o;
  // When opening failed the id is 0 and the status is 1; with surplus arguments the archive is
  // open, so it is closed and the status is 2.
  if (!OpenFromArgs(args, &o) || !o.rest.empty()) return o.id ? (CloseArchive(o.id), 2) : 1;
  for (const Listed& l : ListMembers(o.id)) {
    std::printf("%s\t%" PRIu64 "\t%" PRIu64 "\t%08x\n", l.name.c_str(), l.entry.fileSize, l.entry.storedSize,
                l.entry.flags);
  }
  CloseArchive(o.id);
  return 0;
}

int Extract(const std::vector<std::string>& args) {
  Opened o;
  if (!OpenFromArgs(args, &o)) return 1;
  if (o.rest.empty()) {
    CloseArchive(o.id);
    std::fprintf(stderr, "zndtool: extract needs an output folder\n");
    return 2;
  }
  const std::string dir = o.rest[0];
  std::vector<std::string> names(o.rest.begin() + 1, o.rest.end());
  // Special names are left out only when everything is extracted; a special name given on the
  // command line is still tried.
  if (names.empty()) {
    for (const Listed& l : ListMembers(o.id)) {
      if (!IsSpecialName(l.name.c_str())) names.push_back(l.name);
    }
  }
  int status = 0;
  // One refused or failed member does not stop the others; it only turns the final status into 1.
  for (const std::string& name : names) {
    const std::string path = SafeOutputPath(dir, name);
    if (path.empty()) {
      std::fprintf(stderr, "zndtool: refusing %s: it would be written outside %s\n", name.c_str(), dir.c_str());
      status = 1;
      continue;
    }
    if (!ExtractOne(o.id, name, path)) status = 1;
  }
  CloseArchive(o.id);
  return status;
}

int Dump(const std::vector<std::string>& args) {
  Opened o;
  if (!OpenFromArgs(args, &o)) return 1;
  Archive* a = GetArchivePtr(false, o.id);
  // A reference into the open archive, so it must not be used after CloseArchive.
  const ArchiveHeader& h = a->header;
  std::printf("archive %s\nstart %" PRIu64 " end %" PRIu64 "\n", a->name.c_str(), a->archiveStart, a->archiveEnd);
  // Below version 2 the size comes from archiveSizeLow, widened so that both branches match the
  // 64-bit format.
  std::printf("version %u header %u sector %u archive size %" PRIu64 "\n", h.version, h.headerSize, a->sectorSize,
              h.version >= 2 ? h.archiveSize : uint64_t{h.archiveSizeLow});
  std::printf("hash table at %" PRIu64 ", %u entries\nblock table at %" PRIu64 ", %u entries\n", h.HashTablePosition(),
              h.hashEntryCount, h.BlockTablePosition(), h.blockEntryCount);
  if (h.extBlockTablePos) std::printf("extended block table at %" PRIu64 "\n", h.extBlockTablePos);
  if (h.version >= 2) {
    std::printf("packed block table at %" PRIu64 " (%" PRIu64 " bytes), hash entry table at %" PRIu64 " (%" PRIu64
                " bytes)\n",
                h.packedBlockTablePos, h.packedBlockTableStoredSize, h.hashEntryTablePos, h.hashEntryTableStoredSize);
  }
  if (h.version >= 3) {
    std::printf("raw chunk size %d\nheader md5 %s\n", h.rawChunkSize, Hex(h.headerMd5, 16).c_str());
  }
  // The header has been printed by now, so an archive with unusable tables still shows that much
  // before the status 1.
  if (!InitializeTables(a) || a->tablesReset) {
    std::printf("tables: not loaded\n");
    CloseArchive(o.id);
    return 1;
  }
  std::printf("tables%s\n", a->compressTables ? " (stored compressed)" : "");
  for (size_t i = 0; i < a->hashEntries.size(); ++i) {
    const HashEntry& e = a->hashEntries[i];
    // Skips the deleted marker and every value above it, leaving slots that hold a member index.
    if (e.memberIndex >= kSlotDeleted) continue;
    std::printf("slot %zu: %08x %08x locale %u platform %u member %u\n", i, e.checkA, e.checkB, e.locale, e.platform,
                e.memberIndex);
  }
  // Turns the name list into a lookup by member index. Members without a known name keep an empty
  // string and print as "(unnamed)"; if two names lead to one member, the later one is shown.
  std::vector<std::string> names(a->memberCount());
  for (const Listed& l : ListMembers(o.id)) {
    const int64_t index = a->FindMemberIndex(l.name.c_str(), NameHash64(l.name.c_str()));
    if (index >= 0 && static_cast<size_t>(index) < names.size()) names[index] = l.name;
  }
  for (uint32_t i = 0; i < a->memberCount(); ++i) {
    MemberEntry e;
    if (!a->GetMemberEntry(i, &e)) continue;
    std::printf("member %u: position %" PRIu64 " stored %" PRIu64 " size %" PRIu64 " flags %08x crc %08x md5 %s %s\n",
                i, e.position, e.storedSize, e.fileSize, e.flags, e.crc32, Hex(e.md5, 16).c_str(),
                names[i].empty() ? "(unnamed)" : names[i].c_str());
    // The sector table is reached by opening the member by name, so unnamed members are passed
    // over, along with those that are absent or not compressed.
    if (names[i].empty() || !(e.flags & MEMBER_COMPRESSION_MASK) || !(e.flags & MEMBER_EXISTS)) continue;
    System_Zendra::ArchiveFileHandle handle;
    if (!ZFileOpenFileEx(names[i].c_str(), o.id, OPEN_SEARCH_ALL, &handle)) continue;
    // The cast gives null when the member is read by another kind of handler, and then neither
    // branch below prints anything.
    auto* sectors = dynamic_cast<System_Zendra::SectorReadHandler*>(handle.file()->handler);
    if (sectors && sectors->LoadTables(false)) {
      const std::vector<uint32_t>& t = sectors->sectorTable();
      const uint32_t n = sectors->sectorCount();
      std::printf("  %u sectors, table", n);
      // At most 12 values are printed; a table of 20 shows the first 12 followed by "...".
      for (uint32_t k = 0; k < t.size() && k < 12; ++k) std::printf(" %u", t[k]);
      std::printf("%s%s%s\n", t.size() > 12 ? " ..." : "", sectors->hasChecksums() ? ", checksums" : "",
                  sectors->fileKey() ? ", enciphered" : "");
    } else if (sectors) {
      std::printf("  sector table unreadable: %s\n", Error().c_str());
    }
    ZFileCloseFile(&handle);
  }
  CloseArchive(o.id);
  return 0;
}

}  // namespace zndtool
