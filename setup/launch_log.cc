/*
 * Prepares what is logged when another program is started: arguments with their secret values
 * masked, and the error line for a failed signature check.
 */
#include "setup/launch_log.h"

#include "setup/command_line.h"
#include "setup/download_data/session_hash.h"

namespace Wickstart {

std::vector<std::string> MaskArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> shown;
  for (const std::string& argument : arguments) {
    std::string text = argument;
    for (const char* secret : {"--session=", "--metadata=", "Client.ExternalMetadata="}) {
      const std::string prefix = secret;
      // The option name stays readable: "--session=abc" becomes "--session=" followed by the
      // masked form of "abc".
      if (text.rfind(prefix, 0) == 0) text = prefix + MaskForLog(text.substr(prefix.size()));
    }
    shown.push_back(text);
  }
  return shown;
}

std::string ArgumentsForLog(const std::vector<std::string>& arguments) {
  // Masking has to come first, since it looks for the prefixes at the start of an argument and the
  // formatted list puts "[0]=" before them.
  return FormatArgumentList(MaskArguments(arguments));
}

void LogSignatureFailure(const tsln::log::Source& source, const std::string& path,
                         const Halvorn::Process::SignatureCheck& check) {
  TSLN_LOG(source, tsln::log::LEVEL_ERROR)
      << "Halvorn code signature check failed on '" << path << "', not launching. Error=" << check.status
      << " OS err details1=" << check.trust_result << " OS err details2=" << check.win32_error;
}

}  // namespace Wickstart
