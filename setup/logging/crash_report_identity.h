#pragma once

// The crash reporter's identity for this program: who the reports are from (application
// "Wickstart", its number and project, the four-part version) and where the error reporter is.

#include <cstdint>
#include <string>

namespace Wickstart {

inline constexpr uint32_t kCrashApplicationNumber = 19150001;
inline constexpr uint32_t kCrashProjectId = 127;

// Configures the crash reporter from this program's file version and the build number, with the
// error reporter looked up in `reporter_folder` ("HalvornError.exe", then "../HalvornError.exe").
// The first call installs the reporter; a later one only replaces the reporter path. Nothing
// happens when the program's own version cannot be read. Answers whether the reporter was
// configured.
bool SetCrashReportIdentity(const std::string& reporter_folder, uint32_t build);

}  // namespace Wickstart
