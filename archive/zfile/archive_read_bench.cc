// The archive read path beside its references, in one run:
// - a compressed member (1 GiB of mixed data in 4 KiB zlib sectors) read in 1 MiB reads through
//   ZFileReadFile, beside a raw inflate loop over the same stored sectors (target: at most 15 %
//   overhead);
// - an uncompressed member of the same size beside `cat` of the archive file (target: at least
//   0.9 of cat's throughput);
// - table load and lookup for 1 M members, classic and packed tables.
// The archives live in /dev/shm only while the program runs. ZND_BENCH_MIB sets the member size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/common/little_endian.h"
#include "archive/compression/zcomp.h"
#include "archive/format/archive_flags.h"
#include "archive/format/archive_header.h"
#include "archive/format/classic_tables.h"
#include "archive/format/packed_tables.h"
#include "archive/hash/format_hash.h"
#include "archive/hash/lookup3.h"
#include "archive/module_options.h"
#include "archive/zfile/archive.h"
#include "archive/zfile/bench_blocks.h"
#include "archive/zfile/open_archive.h"
#include "archive/zfile/zfile.h"

namespace {

using namespace Zendra;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
// Archives are laid out by hand, then read back under a timer. WriteCompressed and WritePlain
// leave 44 bytes for the header and write the member, and FinishArchive appends the tables and
// fills the header in last, when their positions are known. The sector table that WriteCompressed
// hands back drives InflateLoop, so both readers work on the same stored bytes. Opening and setup
// stay outside the timers, and a result with the wrong byte or lookup count aborts the program
// instead of printing a speed.
constexpr uint32_t kSector = 4096;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

void Block(uint64_t index, uint8_t* out) { bench::MixedBlock(index, out); }

// A short write counts as a failure and is not resumed, because the offsets kept in Writer assume
// that all n bytes arrived.
void Append(int fd, const void* data, size_t n) {
  if (write(fd, data, n) != static_cast<ssize_t>(n)) std::abort();
}

// A version 1 archive with the single member "member.bin", its classic tables after the data.
struct Writer {
  int fd;
  // Counts the appended bytes and so equals the file offset. The pwrite calls elsewhere neither
  // move the descriptor's offset nor change this count.
  uint64_t at = 0;
  void Put(const void* d, size_t n) {
    Append(fd, d, n);
    at += n;
  }
};

// names[i] belongs to members[i], so both vectors need the same length and order. The descriptor
// is closed at the end, which makes this the last use of the writer.
void FinishArchive(Writer& w, const std::vector<MemberEntry>& members, const std::vector<std::string>& names) {
  const uint32_t hashCount = HashTableSizeFor(static_cast<uint32_t>(members.size())) * 2;
  std::vector<HashEntry> hashes(hashCount);
  // The slot stores row number i, which is how a lookup gets from a name to its row in the block
  // table.
  for (uint32_t i = 0; i < members.size(); ++i) InsertHashSlot(hashes.data(), hashCount, names[i].c_str(), 0, 0, i);
  // A row takes 16 bytes in both tables. The hash count is widened first so that the product is
  // formed in 64 bits.
  Bytes hashBytes(uint64_t{hashCount} * 16), blockBytes(members.size() * 16);
  EncodeHashEntries(hashes.data(), hashCount, hashBytes.data());
  EncodeBlockRows(members.data(), members.size(), blockBytes.data());
  // Enciphering works in place on the encoded bytes, so it has to come after encoding and before
  // the tables are written.
  EncipherTable(hashBytes.data(), hashBytes.size(), kHashTableKey);
  EncipherTable(blockBytes.data(), blockBytes.size(), kBlockTableKey);
  ArchiveHeader h;
  h.version = 1;
  // A position is split into its low 32 bits and the 16 bits above them: 0x100000200 would give
  // low 0x200 and high 1. It is taken before Put, which advances w.at past the table.
  h.hashTablePosLow = static_cast<uint32_t>(w.at);
  h.hashTablePosHigh = static_cast<uint16_t>(w.at >> 32);
  w.Put(hashBytes.data(), hashBytes.size());
  h.blockTablePosLow = static_cast<uint32_t>(w.at);
  h.blockTablePosHigh = static_cast<uint16_t>(w.at >> 32);
  w.Put(blockBytes.data(), blockBytes.size());
  h.hashEntryCount = hashCount;
  h.blockEntryCount = static_cast<uint32_t>(members.size());
  // Taken after both tables are appended, so the size covers header, data and tables.
  h.archiveSize = w.at;
  uint8_t image[kMaxHeaderSize];
  // The image goes over the zeros at the front of the file. It has to fit those 44 bytes, since
  // the first member's data begins right behind them.
  const uint32_t n = BuildHeaderImage(h, kSector, image);
  if (pwrite(w.fd, image, n, 0) != n) std::abort();
  close(w.fd);
}

// The compressed archive; the stored sectors' offsets and lengths come back for the inflate loop.
uint64_t WriteCompressed(const std::string& path, uint64_t size, std::vector<uint32_t>* table) {
  Writer w{open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600)};
  uint8_t header[44] = {};
  w.Put(header, sizeof header);
  const uint64_t n = size / kSector;
  // Entries 0 to n bound the n sectors, sector i lying between entries i and i + 1. The last entry
  // repeats the end of the data, which is why InflateLoop subtracts 2 to get the sector count.
  table->assign(n + 2, 0);
  const uint64_t tableAt = w.at;
  // Zeros hold the table's place, because the offsets are known only after the sectors have been
  // compressed.
  Bytes zeros((n + 2) * 4);
  w.Put(zeros.data(), zeros.size());
  (*table)[0] = static_cast<uint32_t>(zeros.size());
  Bytes plain(kSector), block(kSector);
  const uint16_t list[] = {System_ZComp::ListEntry(System_ZComp::TYPE_ZLIB)};
  for (uint64_t i = 0; i < n; ++i) {
    Block(i, plain.data());
    // Goes in as the room in the block and comes back as the stored length. A length still equal
    // to 4096 marks a sector stored as it is.
    uint32_t length = kSector;
    uint8_t needs = 0;
    System_ZComp::Compress(block.data(), &length, &needs, plain.data(), kSector, 1, list);
    w.Put(block.data(), length);
    (*table)[i + 1] = (*table)[i] + length;
  }
  (*table)[n + 1] = (*table)[n];
  Bytes tableBytes((n + 2) * 4);
  for (uint64_t i = 0; i < n + 2; ++i) WriteLe32(tableBytes.data() + 4 * i, (*table)[i]);
  // Fills the reserved place without moving the append position, so the tables still follow the
  // last sector.
  if (pwrite(w.fd, tableBytes.data(), tableBytes.size(), static_cast<off_t>(tableAt)) != (ssize_t)tableBytes.size()) {
    std::abort();
  }
  MemberEntry e;
  // The member begins at its sector table, not at its first sector. The offsets count from here:
  // for 1 GiB, n is 262144 and the first sector starts at 262146 * 4 = 1048584.
  e.position = tableAt;
  e.storedSize = w.at - tableAt;
  e.fileSize = size;
  e.flags = MEMBER_EXISTS | 0x0200;
  FinishArchive(w, {e}, {"member.bin"});
  return tableAt;
}

void WritePlain(const std::string& path, uint64_t size) {
  Writer w{open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600)};
  uint8_t header[44] = {};
  w.Put(header, sizeof header);
  Bytes plain(1 << 20);
  // Data is written in whole pieces of 1 MiB, so size has to be a multiple of that; main ensures
  // it by shifting a MiB count.
  for (uint64_t done = 0; done < size; done += plain.size()) {
    // Block numbers run on across pieces, 256 to a piece: the second piece starts at block 256.
    // The numbering matches WriteCompressed, so both members hold the same blocks.
    for (uint32_t k = 0; k < plain.size() / kSector; ++k) Block(done / kSector + k, plain.data() + k * kSector);
    w.Put(plain.data(), plain.size());
  }
  MemberEntry e;
  e.position = 44;
  e.storedSize = e.fileSize = size;
  e.flags = MEMBER_EXISTS;
  FinishArchive(w, {e}, {"member.bin"});
}

double ReadMember(const std::string& path, uint64_t size) {
  const uint64_t id = OpenArchive(path.c_str(), {});
  System_Zendra::ArchiveFileHandle h;
  if (!ZFileOpenFileEx("member.bin", id, 0, &h)) std::abort();
  Bytes buffer(1 << 20);
  const auto start = Clock::now();
  uint64_t total = 0;
  uint32_t done = 0;
  while (ZFileReadFile(&h, buffer.data(), static_cast<uint32_t>(buffer.size()), &done) && done) total += done;
  const double s = Seconds(start);
  // The read loop ends in the same way on a failed read and at the end of the member; only the
  // total tells them apart.
  if (total != size) std::abort();
  ZFileCloseFile(&h);
  CloseArchive(id);
  return s;
}

// The same stored sectors read from the file in 1 MiB pieces and inflated, nothing else.
double InflateLoop(const std::string& path, uint64_t tableAt, const std::vector<uint32_t>& table) {
  const int fd = open(path.c_str(), O_RDONLY);
  // Room for one batch of stored sectors. A batch is at most 256 sectors, which is 1 MiB once
  // inflated.
  Bytes stored(1 << 21), out(kSector);
  const auto start = Clock::now();
  const uint64_t n = table.size() - 2;
  uint64_t i = 0;
  while (i < n) {
    // Index of the batch's last sector, inclusive. It advances while the next sector still ends
    // within the buffer and the batch has fewer than 256 sectors.
    uint64_t last = i;
    while (last + 1 < n && table[last + 2] - table[i] <= stored.size() && last - i < 255) ++last;
    const uint32_t bytes = table[last + 1] - table[i];
    if (pread(fd, stored.data(), bytes, static_cast<off_t>(tableAt + table[i])) != bytes) std::abort();
    for (uint64_t k = i; k <= last; ++k) {
      const uint8_t* s = stored.data() + (table[k] - table[i]);
      const uint32_t length = table[k + 1] - table[k];
      // A sector of full length was stored without compression and has no leading method byte, so
      // it is copied whole.
      if (length == kSector) {
        std::memcpy(out.data(), s, kSector);
        continue;
      }
      uLongf produced = kSector;
      // The first stored byte comes before the zlib stream and is skipped. Each sector must
      // inflate to exactly 4096 bytes.
      if (uncompress(out.data(), &produced, s + 1, length - 1) != Z_OK || produced != kSector) std::abort();
    }
    i = last + 1;
  }
  const double s = Seconds(start);
  close(fd);
  return s;
}

// The time includes starting the shell and cat, which weighs more the smaller the file is.
double Cat(const std::string& path) {
  const auto start = Clock::now();
  if (std::system(("cat " + path + " > /dev/null").c_str()) != 0) std::abort();
  return Seconds(start);
}

void Tables(const std::string& dir, uint32_t count) {
  const std::string path = dir + "/tables.znd";
  Writer w{open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600)};
  uint8_t header[44] = {};
  w.Put(header, sizeof header);
  // One row more than count: the listfile is the last member, and its row can be filled only when
  // all the names are known.
  std::vector<MemberEntry> members(count + 1);
  std::vector<std::string> names(count + 1);
  std::string listfile;
  for (uint32_t i = 0; i < count; ++i) {
    // The number i keeps the names distinct while the folders repeat: i = 100 gives
    // folder3\member100.bin.
    names[i] = "folder" + std::to_string(i % 97) + "\\member" + std::to_string(i) + ".bin";
    listfile += names[i] + "\r\n";
    members[i].position = w.at;
    members[i].storedSize = members[i].fileSize = 1;
    members[i].flags = MEMBER_EXISTS;
    const uint8_t b = static_cast<uint8_t>(i);
    w.Put(&b, 1);
  }
  names[count] = "(listfile)";
  members[count].position = w.at;
  members[count].storedSize = members[count].fileSize = listfile.size();
  members[count].flags = MEMBER_EXISTS;
  w.Put(listfile.data(), listfile.size());
  FinishArchive(w, members, names);
  for (int packed = 0; packed < 2; ++packed) {
    OpenArchiveOptions o;
    o.flags = packed ? uint32_t{ARCHIVE_PACKED_TABLES} : 0u;
    {
      // The options are shared by the whole module, so they are changed under its lock, which is
      // let go before the archive is opened.
      platform::CriticalSectionGuard guard(GetModuleLock());
      GetOptions().skipAttributes = 1;
    }
    const uint64_t id = OpenArchive(path.c_str(), o);
    Archive* a = GetArchivePtr(false, id);
    const auto start = Clock::now();
    if (!InitializeTables(a)) std::abort();
    const double load = Seconds(start);
    std::vector<uint64_t> hashes(count);
    // Hashes are computed ahead of the timer, so the lookup figure leaves this work out.
    for (uint32_t i = 0; i < count; ++i) hashes[i] = NameHash64(names[i].c_str());
    const auto lookups = Clock::now();
    uint64_t found = 0;
    for (int round = 0; round < 3; ++round) {
      // Adds 1 only if the lookup returns the right row, so a wrong hit counts as a miss in the
      // check below.
      for (uint32_t i = 0; i < count; ++i) found += a->FindMemberIndex(names[i].c_str(), hashes[i]) == i;
    }
    // Seconds to nanoseconds, divided by the three rounds: 0.3 s for 3 million lookups is 100 ns.
    const double ns = Seconds(lookups) * 1e9 / (3.0 * count);
    if (found != 3ull * count) std::abort();
    std::printf("tables %s, %u members: load %.3f s, %.0f ns per lookup%s\n", packed ? "packed" : "classic", count,
                load, ns, packed ? " (built from the classic tables and the listfile)" : "");
    CloseArchive(id);
  }
  unlink(path.c_str());
}

}  // namespace

int main() {
  const char* mib = std::getenv("ZND_BENCH_MIB");
  const uint64_t size = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
  char tmpl[] = "/dev/shm/zndbench-XXXXXX";
  // mkdtemp writes the chosen name into tmpl, which therefore has to be a writable array and not a
  // literal.
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl;
  std::vector<uint32_t> table;
  const std::string compressed = dir + "/compressed.znd", plain = dir + "/plain.znd";
  const uint64_t tableAt = WriteCompressed(compressed, size, &table);
  std::printf("compressed member: %llu MiB in %zu stored bytes\n", static_cast<unsigned long long>(size >> 20),
              static_cast<size_t>(table[table.size() - 1]));
  // Start values far above a real run, so the first round replaces them. The smallest time of the
  // three rounds is kept.
  double ours = 1e9, inflate = 1e9;
  for (int round = 0; round < 3; ++round) {
    ours = std::min(ours, ReadMember(compressed, size));
    inflate = std::min(inflate, InflateLoop(compressed, tableAt, table));
  }
  // Speeds use decimal megabytes. Overhead compares times: 1.1 s against 1.0 s is 10 %.
  std::printf(
      "compressed read, 1 MiB reads: ours %.0f MB/s, raw inflate loop %.0f MB/s, overhead %.1f %% (target <= 15 %%)\n",
      size / ours / 1e6, size / inflate / 1e6, (ours / inflate - 1) * 100);
  // Removed before the second archive is written, so that memory does not have to hold both.
  unlink(compressed.c_str());
  WritePlain(plain, size);
  double oursPlain = 1e9, cat = 1e9;
  for (int round = 0; round < 3; ++round) {
    oursPlain = std::min(oursPlain, ReadMember(plain, size));
    cat = std::min(cat, Cat(plain));
  }
  // Throughput is the inverse of time, so cat's time goes on top: 1.0 s for cat and 1.25 s here
  // give 0.8.
  std::printf("uncompressed read, 1 MiB reads: ours %.0f MB/s, cat %.0f MB/s, ratio %.2f (target >= 0.9)\n",
              size / oursPlain / 1e6, size / cat / 1e6, cat / oursPlain);
  unlink(plain.c_str());
  Tables(dir, 1000000);
  rmdir(dir.c_str());
  return 0;
}
