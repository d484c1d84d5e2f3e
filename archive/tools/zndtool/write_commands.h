// zndtool's commands that write archives.
#pragma once

#include <string>
#include <vector>

namespace zndtool {

// create [--version N] [--sector-shift N] [--chunk N] [--compress-tables] [--list TYPES]
//        [--attributes KINDS] ARCHIVE: a new, empty archive (KINDS: comma-separated crc, md5,
// time, or none; default crc,md5).
int Create(const std::vector<std::string>& args);
// add [--list TYPES] [--plain] [--replace] ARCHIVE FILE[=NAME]...: each FILE as the member NAME
// (default: FILE with '/' as '\\'); --plain stores members as they are, --replace deletes a
// member of the same name first.
int Add(const std::vector<std::string>& args);
// delete ARCHIVE NAME...: removes the members.
int Delete(const std::vector<std::string>& args);
// restore-backup ARCHIVE: writes the backup an interrupted write left beside the archive back
// into it (nothing is changed when the archive is whole: the stale backup is deleted).
int RestoreBackup(const std::vector<std::string>& args);

}  // namespace zndtool
