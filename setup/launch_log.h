#pragma once

// Log lines shared by every start of another program: the argument list with its secrets
// masked, and the refused code signature.

#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/process/code_signature.h"

namespace Wickstart {

// The arguments with the values of the session hash and the download data masked ("--session=",
// "--metadata=", "Client.ExternalMetadata="): they are kept out of log files.
std::vector<std::string> MaskArguments(const std::vector<std::string>& arguments);
// The masked arguments as "{[0]=a, [1]=b}".
std::string ArgumentsForLog(const std::vector<std::string>& arguments);

// Level 4 on the source: "Halvorn code signature check failed on '" + path + "', not
// launching. Error=" + status + " OS err details1=" + trust result + " OS err details2=" + error.
void LogSignatureFailure(const tsln::log::Source& source, const std::string& path,
                         const Halvorn::Process::SignatureCheck& check);

}  // namespace Wickstart
