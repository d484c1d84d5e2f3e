#include "setup/string_table_resource.h"

namespace Wickstart {

std::string LoadStringTableResource() { return std::string(); }

}  // namespace Wickstart
