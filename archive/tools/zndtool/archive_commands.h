// zndtool's commands over archives.
#pragma once

#include <string>
#include <vector>

namespace zndtool {

// list [--packed] [--start N] ARCHIVE: one line per listed member: name, file size, stored size,
// entry flags (hex).
int List(const std::vector<std::string>& args);
// extract [--packed] [--start N] ARCHIVE DIR [NAME...]: the named members (all listed members
// when none is named) into DIR, '\\' becoming '/'. Names that would leave DIR (absolute, "..")
// are refused.
int Extract(const std::vector<std::string>& args);
// dump [--start N] ARCHIVE: the header's fields, the used hash slots, the block rows and each
// member's sector table summary.
int Dump(const std::vector<std::string>& args);

}  // namespace zndtool
