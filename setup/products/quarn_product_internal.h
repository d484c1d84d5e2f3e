#pragma once

// What the product driver's sources share: its log source "QuarnProduct".

#include <string>

#include "base/log/log.h"

namespace Wickstart::product_internal {

const tsln::log::Source& LogSource();
// One record at the level (1 debug to 5 fatal) on "QuarnProduct".
void Log(int level, const std::string& message);

}  // namespace Wickstart::product_internal
