// zndtool: command-line front of the archive library for tests, fixtures and benchmarks.
//
//   zndtool zcomp [--list TYPES] [--block N] IN OUT   IN as compressed blocks
//   zndtool unzcomp IN OUT                            the reverse
//   zndtool patch-apply PATCH OLD NEW                 applies a legacy or chunked patch
//   zndtool list [--packed] [--start N] ARCHIVE       the listed members
//   zndtool extract [--packed] [--start N] ARCHIVE DIR [NAME...]
//   zndtool dump [--start N] ARCHIVE                  header, tables, sector tables
//   zndtool partial [--split] PATH SIZE TAG           holds a partial file, commands on stdin
//   zndtool stream-get [options] MANIFEST LOCALROOT SOURCEROOT PATH OUT
//                                                     reads a streamed file
//   zndtool create [OPTIONS] ARCHIVE                  a new, empty archive
//   zndtool add [--list TYPES] [--plain] [--replace] ARCHIVE FILE[=NAME]...
//   zndtool delete ARCHIVE NAME...
//   zndtool restore-backup ARCHIVE                    undoes an interrupted write
#include <cstdio>
#include <string>
#include <vector>

#include "archive/tools/zndtool/archive_commands.h"
#include "archive/tools/zndtool/codec_commands.h"
#include "archive/tools/zndtool/stream_commands.h"
#include "archive/tools/zndtool/write_commands.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: zndtool zcomp [--list TYPES] [--block N] IN OUT\n"
               "       zndtool unzcomp IN OUT\n"
               "       zndtool patch-apply PATCH OLD NEW\n"
               "       zndtool list [--packed] [--start N] ARCHIVE\n"
               "       zndtool extract [--packed] [--start N] ARCHIVE DIR [NAME...]\n"
               "       zndtool dump [--start N] ARCHIVE\n"
               "       zndtool partial [--split] [--clock-offset SECONDS] PATH SIZE TAG\n"
               "       zndtool stream-get [--split] [--progress] [--flush] [--piece N] [--offset O] [--length L]\n"
               "               MANIFEST LOCALROOT SOURCEROOT PATH OUT\n"
               "       zndtool create [--version N] [--sector-shift N] [--chunk N] [--compress-tables]\n"
               "                      [--list TYPES] [--attributes KINDS] ARCHIVE\n"
               "       zndtool add [--list TYPES] [--plain] [--replace] ARCHIVE FILE[=NAME]...\n"
               "       zndtool delete ARCHIVE NAME...\n"
               "       zndtool restore-backup ARCHIVE\n"
               "TYPES: comma-separated zlib, zero-run, zero-run+zlib, implode or type numbers, each with an\n"
               "optional :LEVEL (zlib: 1 best, 2 fastest); default zlib\n"
               "KINDS: comma-separated crc, md5, time, or none; default crc,md5\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  const std::vector<std::string> args(argv + 2, argv + argc);
  if (command == "zcomp") return zndtool::Zcomp(args);
  if (command == "unzcomp") return zndtool::Unzcomp(args);
  if (command == "patch-apply") return zndtool::PatchApply(args);
  if (command == "list") return zndtool::List(args);
  if (command == "extract") return zndtool::Extract(args);
  if (command == "dump") return zndtool::Dump(args);
  if (command == "partial") return zndtool::Partial(args);
  if (command == "stream-get") return zndtool::StreamGet(args);
  if (command == "create") return zndtool::Create(args);
  if (command == "add") return zndtool::Add(args);
  if (command == "delete") return zndtool::Delete(args);
  if (command == "restore-backup") return zndtool::RestoreBackup(args);
  return Usage();
}
