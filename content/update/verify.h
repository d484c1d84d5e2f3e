// The verification pass behind an update's Check: every planned file is hashed against its
// content key, and the files whose content differs are deleted so the next update fetches them.
#pragma once

#include <string>
#include <vector>

#include "content/core/result.h"

namespace quarn {
class ContainerlessReporter;
struct InstallEntry;
}  // namespace quarn

namespace quarn_ContainerlessUpdate {

// Sweeps leftovers, then checks the entries in order with progress 10 (a = encoded bytes
// examined, b = their total). E_SUCCESS when all were verified, E_FAILURE when any was not,
// E_CANCEL when the reporter asked to stop.
quarn::Result VerifyInstalledFiles(const std::string& installDirectory,
                                   const std::vector<const quarn::InstallEntry*>& entries,
                                   quarn::ContainerlessReporter* reporter);

}  // namespace quarn_ContainerlessUpdate
