#pragma once

// Programs that keep each build in a folder of its own, named after the program and the build
// number ("Agent.100", "Agent.beta.200", "Agent.ptr.300"): the newest installed build of a kind.

#include <cstdint>
#include <string>

namespace Wickstart {

// Folder kinds, by how the folder's name begins (compared without regard to case; the first
// match counts): name + ".beta.", name + ".ptr.", name + ".".
enum AppFolderKind : int32_t {
  kAppFolderRetail = 1,
  kAppFolderBeta = 2,
  kAppFolderPtr = 4,
  kAppFolderAny = -1,
};

struct VersionedAppFolder {
  int32_t build = -1;      // the best build number, -1 when no folder qualified
  std::string executable;  // that folder's executable, empty when none
};

// The kind of a folder name for the program name, 0 when it is none of them.
int32_t AppFolderKindOf(const std::string& folder_name, const std::string& program_name);

// The build number of a folder name of the form name + "." [+ word + "."] + digits (no digits
// count as 0); false when the name has another form or the number does not fit 31 bits.
bool ParseVersionedFolderName(const std::string& folder_name, const std::string& program_name, int32_t* build);

// Looks beside the executable (its folder, and its file name without the extension as the
// program name) for folders of the kinds in `kind_mask` (0 means retail) that hold the program's
// ".exe", and answers the highest build. When none qualifies, every kind is tried once more.
VersionedAppFolder FindVersionedAppFolder(const std::string& executable_path, int32_t kind_mask);

}  // namespace Wickstart
