// The widget actions the controller binds.
#pragma once

#include <cstdint>
#include <string>

namespace Wickstart {

inline constexpr const char kActionDrag[] = "drag";
inline constexpr const char kActionExit[] = "exit";
inline constexpr const char kActionMinimize[] = "minimize";
inline constexpr const char kActionInstall[] = "install";
inline constexpr const char kActionChangeLocation[] = "change_tsln";
inline constexpr const char kActionSelectedLanguage[] = "selected_language";
inline constexpr const char kActionErrorLink[] = "click_error_link";
// No screen of the resources uses the next three; their names are ours.
inline constexpr const char kActionLanguageChanged[] = "language_changed";
inline constexpr const char kActionContinue[] = "continue_install";
inline constexpr const char kActionDownload[] = "download_app";

// Actions are matched by the 32-bit FNV-1a hash of their bytes (Fnv1a32 of the base library).
uint32_t ActionHash(const std::string& action);

}  // namespace Wickstart
