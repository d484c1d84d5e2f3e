// The program's module resources as the screens, settings, string table and fonts read them.
#pragma once

#include <string_view>

namespace ui {

// The bytes of the program's resource of that name and type (names and types ignore ASCII
// case); empty when there is none. The bytes live as long as the process.
std::string_view LoadResourceData(std::string_view name, std::string_view type);

// True when the program has an interstitial screen: a "JSON" resource "screen.interstitial.json".
bool HasInterstitialScreen();

}  // namespace ui
