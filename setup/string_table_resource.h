#pragma once

#include <string>

namespace Wickstart {

// The bytes of the program's "STRINGS.BIN" resource of type "STRINGS"; empty when missing.
std::string LoadStringTableResource();

}  // namespace Wickstart
