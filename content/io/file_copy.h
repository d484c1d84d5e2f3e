// Copying a file whole and removing a directory with everything below it, directly on the
// file functions (outside the file-tree layer).
#pragma once

namespace quarn {

// Copies source to destination (created, or truncated when it exists). False when a read or
// a write failed, a full disk included; a file copied onto itself is left as it is.
bool CopyFile(const char* source, const char* destination);

// Removes the directory and everything below it. Symbolic links are removed as links, never
// followed, so nothing outside the tree is touched; names are taken as they are ('\' is an
// ordinary byte of a name). Every entry is tried; false when anything could not be removed.
bool RemoveDirectoryTree(const char* directory);

}  // namespace quarn
