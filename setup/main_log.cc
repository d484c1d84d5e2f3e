#include "setup/main_log.h"

namespace Wickstart {

void MainLog(int, const std::string&) {}

}  // namespace Wickstart
