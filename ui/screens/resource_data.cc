/*
 * Both lookups go through OwnResource, which takes the type before the name, the reverse of
 * LoadResourceData; a failed load gives an empty view.
 */
#include "ui/screens/resource_data.h"

#include "platform/resources/resource_file.h"

namespace ui {

std::string_view LoadResourceData(std::string_view name, std::string_view type) {
  std::string_view data;
  if (!platform::resources::OwnResource(type, name, &data)) return {};
  return data;
}

bool HasInterstitialScreen() {
  std::string_view data;
  return platform::resources::OwnResource("JSON", "screen.interstitial.json", &data);
}

}  // namespace ui
