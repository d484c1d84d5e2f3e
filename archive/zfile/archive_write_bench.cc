// The archive write path beside its references, in one run:
// - adding a 1 GiB member (mixed data, 4 KiB sectors compressed with zlib at its default level,
//   CRC-32 and MD5 attributes, single thread) beside `gzip -6` of the same file;
// - writing a plain file in 1 MiB pieces through the IO stack, with and without write
//   verification, beside `dd bs=1M` of the same bytes.
// Everything lives in /dev/shm only while the program runs. ZND_BENCH_MIB sets the size.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "archive/common/little_endian.h"
#include "archive/format/archive_flags.h"
#include "archive/io/archive_file.h"
#include "archive/zfile/bench_blocks.h"
#include "archive/zfile/create_archive.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/open_archive.h"
#include "archive/zfile/zfile.h"

namespace {

using namespace Zendra;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;
constexpr uint32_t kBlock = 4096;
constexpr uint32_t kPiece = 1 << 20;

double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Text, sparse, counters and noise, block by block.
void Block(uint64_t index, uint8_t* out) { bench::MixedBlock(index, out); }

void WriteData(const std::string& path, uint64_t size) {
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  Bytes piece(kPiece);
  for (uint64_t done = 0; done < size; done += kPiece) {
    for (uint32_t k = 0; k < kPiece / kBlock; ++k) Block(done / kBlock + k, piece.data() + k * kBlock);
    if (write(fd, piece.data(), kPiece) != kPiece) std::abort();
  }
  close(fd);
}

double Tool(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) std::abort();
  return Seconds(start);
}

// The file's bytes as one member of a new archive, read from the file as gzip reads it.
double AddMember(const std::string& data, const std::string& archive, uint64_t size, uint64_t* stored) {
  unlink(archive.c_str());
  const auto start = Clock::now();
  const uint64_t id = CreateArchive(archive.c_str(), {});
  System_Zendra::ArchiveFileHandle h;
  if (!id || !ZFileCreateFile("member.bin", size, id, &h)) std::abort();
  const int fd = open(data.c_str(), O_RDONLY);
  Bytes piece(kPiece);
  for (ssize_t n; (n = read(fd, piece.data(), kPiece)) > 0;) {
    if (!ZFileWriteAtPosition(&h, piece.data(), static_cast<uint32_t>(n))) std::abort();
  }
  close(fd);
  if (!ZFileCloseFile(&h) || !CloseArchive(id)) std::abort();
  const double s = Seconds(start);
  struct stat st;
  stat(archive.c_str(), &st);
  *stored = static_cast<uint64_t>(st.st_size);
  return s;
}

double WritePlain(const std::string& path, uint64_t size, uint32_t openFlags) {
  unlink(path.c_str());
  Bytes piece(kPiece);
  for (uint32_t k = 0; k < kPiece / kBlock; ++k) Block(k, piece.data() + k * kBlock);
  const auto start = Clock::now();
  {
    System_Zendra::ArchiveFileHandle h = System_Zendra::OpenPlainFile(path.c_str(), OPEN_WRITE | openFlags);
    if (!h) std::abort();
    for (uint64_t at = 0; at < size; at += kPiece) {
      if (!h.Write(piece.data(), at, kPiece)) std::abort();
    }
    if (!h.Flush()) std::abort();
  }
  return Seconds(start);
}

}  // namespace

int main() {
  const char* mib = std::getenv("ZND_BENCH_MIB");
  const uint64_t size = (mib ? std::strtoull(mib, nullptr, 10) : 1024) << 20;
  char tmpl[] = "/dev/shm/zndwrite-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const std::string dir = tmpl, data = dir + "/data.bin", archive = dir + "/w.znd";
  WriteData(data, size);
  double ours = 1e9, gzip = 1e9;
  uint64_t stored = 0;
  for (int round = 0; round < 2; ++round) {
    ours = std::min(ours, AddMember(data, archive, size, &stored));
    gzip = std::min(gzip, Tool("gzip -6 -c " + data + " > " + dir + "/data.gz"));
  }
  struct stat st;
  stat((dir + "/data.gz").c_str(), &st);
  std::printf(
      "adding a %llu MiB member: ours %.0f MB/s (%llu bytes stored), gzip -6 %.0f MB/s (%lld bytes), ratio %.2f\n",
      static_cast<unsigned long long>(size >> 20), size / ours / 1e6, static_cast<unsigned long long>(stored),
      size / gzip / 1e6, static_cast<long long>(st.st_size), gzip / ours);
  unlink(archive.c_str());
  unlink((dir + "/data.gz").c_str());
  double plain = 1e9, verified = 1e9, dd = 1e9;
  const std::string out = dir + "/plain.bin";
  for (int round = 0; round < 3; ++round) {
    plain = std::min(plain, WritePlain(out, size, 0));
    verified = std::min(verified, WritePlain(out, size, OPEN_WRITE_VERIFY));
    unlink(out.c_str());
    dd = std::min(dd, Tool("dd if=" + data + " of=" + out + " bs=1M status=none"));
  }
  std::printf(
      "plain file writes, 1 MiB pieces: ours %.0f MB/s, with write verification %.0f MB/s (%.2f of it), dd %.0f MB/s\n",
      size / plain / 1e6, size / verified / 1e6, plain / verified, size / dd / 1e6);
  unlink(out.c_str());
  unlink(data.c_str());
  rmdir(dir.c_str());
  return 0;
}
