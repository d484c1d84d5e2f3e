// The widget actions the controller binds, matched by the 32-bit FNV-1a hash of their bytes.
#pragma once

#include <cstdint>
#include <string_view>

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

// FNV-1a over the bytes: offset basis 2166136261, prime 16777619.
constexpr uint32_t ActionHash(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= 16777619u;
  }
  return hash;
}

}  // namespace Wickstart
