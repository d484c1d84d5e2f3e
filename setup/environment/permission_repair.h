#pragma once

// The platform's folders, checked and repaired ahead of an install: the data folder is made
// (asking for an elevated restart when only that would help), and the files and folders of
// earlier installs get their access back, walking a tree to a given depth.

#include <cstdint>
#include <functional>
#include <string>

namespace Wickstart {

// What making the data folder needs of the state machine that runs it.
struct ElevationHooks {
  bool elevated = false;  // the "elevated" option: this process is the elevated restart
  // Requests the elevated restart (RESTART_ELEVATE).
  std::function<void()> restart_elevated;
  // Reports an error string to analytics (type, text, additional information).
  std::function<void(int32_t type, const std::string& text, const std::string& information)> report_error;
};

// Makes the data folder when nothing is there. Raises setup error 14 ("filename") when a file
// stands at the path, 12 when the disk is full, and 15 ("directory") when the folder cannot be
// made and an elevated restart would not help; otherwise reports "Failed to create Tessaline
// directory" and asks for the elevated restart. Answers whether the path now is a folder.
bool CreateDataDirectory(const std::string& path, const ElevationHooks& hooks);

// Which files the permission walk leaves alone: by default those whose extension is "DS_Store"
// or "log" (any case).
using SkipFilter = std::function<bool(const std::string& name)>;
bool SkipDefaultFiles(const std::string& name);

// Gives the current user full access back to the path and, when it is a folder, to what lies
// below it: depth -1 walks everything, 0 only the path itself (but everything below a folder
// that had to be repaired), n the next n levels. Read-only files are made writable. `elevated`
// repairs even entries that already grant full access. True when everything could be repaired.
bool RepairPermissionsTree(const std::string& path, int32_t depth, bool elevated,
                           const SkipFilter& skip = SkipDefaultFiles);

// Runs the walk; true when it failed and an elevated restart could mend it (not administrator,
// elevation possible, not elevated yet). Every failure is logged.
bool RepairPathPermissions(const std::string& path, int32_t depth, bool elevated);

}  // namespace Wickstart
