// The handler of failed assertions of the template library: one dialog at a time with Exit,
// Ignore and (with a debugger attached) Debug.
#pragma once

#include <stddef.h>

// Shows the failed assertion. True asks the caller to break into the debugger. With
// `dont_show_again` set, nothing is shown; the dialog's check box sets it. Exit ends the
// process with kAssertionExitCode.
bool HandleAssertionFailure(const char* expression, const char* message, const char* file, int line,
                            bool* dont_show_again = nullptr);

inline constexpr int kAssertionExitCode = 3;

namespace hvz {

// "file(line)" into the buffer (cut at its size); the buffer.
char* FormatAssertionLocation(const char* file, int line, char* buffer, size_t size);

}  // namespace hvz
