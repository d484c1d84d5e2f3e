// Whether the current user can read, write and enter a folder, and the repair of its access.
//
// Access rights are the POSIX owner and mode bits. The repair grants full access to the owner
// only (root has it anyway) and never makes anything writable for the group or other users: the
// folders it is run on hold executables that later run elevated, so a folder that any local user
// can write would let any of them replace those programs.
//
// Every failed system call is logged (source "Security") with the message of the call and its
// Win32 error, e.g. "Win32 SetNamedSecurityInfo(5) - '/path'".
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace Halvorn::Security {

// Read, write and enter for a folder, read and write for a file, for the calling process's
// effective user.
bool HasFullAccess(const char* path);
// Grant; check; else reset, grant, check; else reset and check. Logs "Win32 resetting
// permissions '%s'" and "Win32 wiping permissions '%s'" as it goes.
bool RepairFileAccess(const char* path);

// Adds full access for the owner to the path and everything below it (folders rwx, files rw);
// other bits stay. Symbolic links are never followed.
bool GrantStandardAccess(const char* path);
// Replaces the access of the path and everything below it with exactly: owner full, group and
// others read and execute (folders 0755; files 0644, 0755 when they were executable).
bool ResetDacl(const char* path);

// Owner, group and mode of a path.
struct SecurityDescriptor {
  uid_t owner = 0;
  gid_t group = 0;
  mode_t mode = 0;
};
bool GetFileSecurityDescriptor(const char* path, SecurityDescriptor* out);
// The identity access is checked for: the effective user and group of the calling thread.
struct ImpersonationToken {
  uid_t uid = 0;
  gid_t gid = 0;
};
bool OpenImpersonationToken(ImpersonationToken* out);
// "owner=U group=G mode=0755" of the path, appended to `message`.
void LogSecurityDescriptorDacl(const char* path, std::string* message);

}  // namespace Halvorn::Security
