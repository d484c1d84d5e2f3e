// Fault injection for tests.
//
// Tests run as root, which bypasses permission denials, and Linux lacks some Windows file
// semantics the program relies on (a file open elsewhere cannot be deleted, share modes, hidden
// and system attributes). The platform layer asks this table before each operation it performs
// on a path; a matching entry makes the operation fail with the given errno, as the system
// would. The table is empty unless a test fills it, so the program pays one atomic load.
//
// Operations are short names ("open", "read", "write", "delete", "rmdir", "mkdir", "move",
// "copy", "setinfo", "truncate", "flush", "enumerate", "stat", "privilege", ...; "*" matches
// every operation). A prefix matches the path itself and everything below it ("/a/b" matches
// "/a/b" and "/a/b/c", not "/a/bc"); an empty prefix matches every path.
//
// A child process inherits faults through the environment: CORVALE_FAULTS holds entries
// "op:errno:prefix" separated by newlines; it is read once, and only when TESSALINE_SANDBOX is
// set (never in a real installation).
//
// Besides fixed entries the table simulates: a lock held for a moment (an entry that fails a
// number of times and then lets the operation through, as a virus scanner's lock does), a
// file held open without delete sharing (deleting or renaming it fails under any of its
// names), a file system that compares names without regard to case, and numbered operations
// for sweeps that fail or end the process at the n-th operation of a run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace platform::fault {

// Makes op on paths under prefix fail with err (an errno value) until cleared.
void Inject(std::string_view op, std::string_view prefix, int err);
// Makes op report value for paths under prefix (for queries such as "freespace").
void InjectValue(std::string_view op, std::string_view prefix, uint64_t value);
// Removes every entry.
void Clear();

// Makes the next `times` checks of op on paths under prefix fail with err; later ones pass.
void InjectTimes(std::string_view op, std::string_view prefix, int err, unsigned times);

// The errno op on path must fail with, or 0.
int Check(std::string_view op, std::string_view path);
// The same for an operation on two paths (a rename): an entry for either path applies. It
// counts as one operation.
int Check(std::string_view op, std::string_view path, std::string_view path2);

// Numbered operations. After CountOperations every check of an operation named in ops
// (comma-separated, "*" for all) on a path under prefix gets the next number, from 1.
void CountOperations(std::string_view ops, std::string_view prefix);
// The number of operations counted so far.
uint64_t CountedOperations();
// The n-th counted operation fails with err, and so does every later check of the same
// operation on the same path (a failure that does not go away when retried).
void FailOperation(uint64_t n, int err);
// The n-th counted operation ends the process with _exit(status) before it is carried out.
void ExitAtOperation(uint64_t n, int status);

// A file held open the way Windows programs hold their files: while this object lives, the
// operations named in deniedOps (comma-separated) on any path that names the same file
// (device and inode, links not followed) fail with EACCES. A running executable denies
// "delete" only; a file open without delete sharing denies "delete,move".
class HeldOpenFile {
 public:
  explicit HeldOpenFile(const std::string& path, std::string_view deniedOps = "delete,move");
  ~HeldOpenFile();
  HeldOpenFile(const HeldOpenFile&) = delete;
  HeldOpenFile& operator=(const HeldOpenFile&) = delete;
  // False when the file could not be opened (nothing is held then).
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Makes the file system under prefix compare names without regard to ASCII case (as the
// file systems of Windows do): see ResolveCase.
void SimulateCaseInsensitive(std::string_view prefix);
// When path lies under such a prefix and does not exist, the existing entry of its folder
// whose name equals its last component ignoring case; false otherwise. File functions that
// open an existing file use it to find the file a case-insensitive system would open.
bool ResolveCase(std::string_view path, std::string* actual);
// The injected value of op for path; false when there is none.
bool CheckValue(std::string_view op, std::string_view path, uint64_t* value);

// The text of the current entries in CORVALE_FAULTS form (for starting a child process).
std::string EnvironmentText();

// Clears the table when it goes out of scope (tests).
class ScopedFaults {
 public:
  ScopedFaults() = default;
  ~ScopedFaults() { Clear(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace platform::fault
