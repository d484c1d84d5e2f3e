/*
 * Writes the setup core's log lines through one shared source, made on first use.
 */
#include "setup/main_log.h"

namespace Wickstart {

const tsln::log::Source& GetMainLogSource() {
  static const tsln::log::Source source("Main");
  return source;
}

void MainLog(int level, const std::string& message) { TSLN_LOG(GetMainLogSource(), level) << message; }

}  // namespace Wickstart
