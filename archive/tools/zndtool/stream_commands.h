// zndtool's commands over partial files and the streaming file system (the other process of
// the lock and resume tests, and a way to stream a file by hand).
#pragma once

#include <string>
#include <vector>

namespace zndtool {

// partial [--split] [--clock-offset SECONDS] PATH SIZE TAG: holds a partial file and takes
// commands on standard input, one answer line each:
//   open                        "ok locked", "ok unlocked" or "fail"
//   write OFFSET LENGTH BYTE    WriteChunks of LENGTH bytes of the value BYTE
//   flush                       FlushBitfield
//   present OFFSET LENGTH       "yes" or "no"
//   lock                        "locked" or "unlocked"
//   close                       Close, and the file is let go ("ok" or "fail")
//   exit
int Partial(const std::vector<std::string>& args);

// stream-get [--split] [--progress] [--flush] [--piece N] [--offset O] [--length L]
//            MANIFEST LOCALROOT SOURCEROOT PATH OUT
// Installs the streaming file system, loads the manifest (files under LOCALROOT, "file://"
// sources under SOURCEROOT), reads PATH from O (default 0) for L bytes (default: to its end) in
// pieces of N bytes (default 65,536) and writes them to OUT ("-": nowhere). --progress prints
// "read OFFSET" after each piece; --flush flushes the streamed file after each piece.
int StreamGet(const std::vector<std::string>& args);

}  // namespace zndtool
