#pragma once

// The setup core's default log source "Main".

#include <string>

#include "base/log/log.h"

namespace Wickstart {

// The source "Main", the default source of the setup core's log lines.
const tsln::log::Source& GetMainLogSource();

// Writes one record at the level (0 to 5) on the source "Main".
void MainLog(int level, const std::string& message);

}  // namespace Wickstart
