// The repair request: a file under the product's folder that asks the next start to repair
// the installation (the archive index group writes it when it meets damaged index data).
#pragma once

#include <string>

namespace quarn {

// The base directory joined with "data/DRUMRepair.mrk"; empty when that path cannot be made.
std::string GetRepairMarkerPath(const std::string& baseDirectory);
// Writes value as decimal text (no line end) into the marker, created or truncated with mode
// 0600. False for an empty base directory or a file that cannot be written.
bool WriteRepairMarker(const std::string& baseDirectory, int value);

}  // namespace quarn
