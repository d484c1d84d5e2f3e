/*
 * Copies the embedded string table out of the program's resources, so that the caller owns the
 * bytes it loads.
 */
#include "setup/string_table_resource.h"

#include <string_view>

#include "platform/resources/resource_file.h"

namespace Wickstart {

std::string LoadStringTableResource() {
  std::string_view data;
  if (!platform::resources::OwnResource("STRINGS", "STRINGS.BIN", &data)) return std::string();
  return std::string(data);
}

}  // namespace Wickstart
