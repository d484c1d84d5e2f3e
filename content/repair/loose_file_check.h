// The check of installed loose files against an install manifest: a walk over the entries a
// tag query selects, the check of one file against its content key, and the log lines of the
// "repair" channel.
#pragma once

#include <functional>
#include <string>

namespace quarn {

class InstallManifest;
struct InstallEntry;

enum ReportStatus : int {
  REPORT_ERROR = 0,          // unspecified error
  REPORT_CHECKING = 1,       // about to be examined
  REPORT_VERIFIED = 2,       // holds the entry's content
  REPORT_MISSING = 3,        // does not exist
  REPORT_VERIFY_FAILED = 4,  // its content differs
  REPORT_UNREADABLE = 5,     // cannot be opened or hashed
};

}  // namespace quarn

namespace quarn_ContainerlessUpdate {

using CheckCallback = std::function<quarn::ReportStatus(const char* path, const quarn::InstallEntry& entry)>;
// False stops the walk.
using ReportCallback =
    std::function<bool(const char* path, const quarn::InstallEntry& entry, quarn::ReportStatus status)>;

// For each selected entry in manifest order: the report callback with REPORT_CHECKING, the
// check callback, then the report callback with its status. True when every selected file
// was verified; a query that does not parse selects nothing. An entry whose path cannot be
// made (longer than 259 characters, or a name that leaves the base folder) is logged and
// counts as not verified.
bool CheckLooseFiles(const quarn::InstallManifest& manifest, const std::string& baseDirectory,
                     const std::string& tagQuery, const CheckCallback& check, const ReportCallback& report);

// The "repair" line of a status other than REPORT_CHECKING and REPORT_VERIFIED.
void LogCheckStatus(const char* path, const quarn::InstallEntry& entry, quarn::ReportStatus status);

// The status of the file at path against the entry's content key.
quarn::ReportStatus CheckFileHash(const char* path, const quarn::InstallEntry& entry);

// The report callback of a repair: logs the entries being checked and deletes the files whose
// content differs (the next update fetches them again). Always true.
bool RepairReport(const char* path, const quarn::InstallEntry& entry, quarn::ReportStatus status);

}  // namespace quarn_ContainerlessUpdate
