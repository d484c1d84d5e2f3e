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

// The errno op on path must fail with, or 0.
int Check(std::string_view op, std::string_view path);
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
