#pragma once

// The setup core's default log source "Main".

#include <string>

namespace Wickstart {

// Writes one record at the level (0 to 5) on the source "Main".
void MainLog(int level, const std::string& message);

}  // namespace Wickstart
