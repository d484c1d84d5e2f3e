/*
 * Builds the marker's path and writes a number into it; an empty path from the first function
 * makes the second fail before it touches the disk.
 */
#include "content/repair/repair_marker.h"

#include <fcntl.h>
#include <unistd.h>

#include "content/core/path_ops.h"
#include "content/io/write_all.h"
#include "net/base/file_functions.h"

namespace quarn {

std::string GetRepairMarkerPath(const std::string& baseDirectory) {
  char path[PathOps::MAX_PATH_LENGTH];
  if (!PathOps::Normalize(baseDirectory.c_str(), path, "data/DRUMRepair.mrk")) return std::string();
  return path;
}

bool WriteRepairMarker(const std::string& baseDirectory, int value) {
  if (baseDirectory.empty()) return false;
  const std::string path = GetRepairMarkerPath(baseDirectory);
  if (path.empty()) return false;
  // The mode applies only when the file is created; an existing marker keeps its own.
  int fd = tzl_open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
  if (fd < 0) return false;
  const std::string text = std::to_string(value);
  bool ok = WriteAll(fd, text.data(), text.size()) == 0;
  // Closed even after a failed write, so the descriptor is released; an error reported only at
  // closing also counts as a failure.
  if (close(fd) != 0) ok = false;
  return ok;
}

}  // namespace quarn
