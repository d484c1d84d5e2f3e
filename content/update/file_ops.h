// File operations of the update transaction on top of the library's file functions: deleting
// a path, writing a small file whole, telling files apart by identity, and making changes
// durable.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarn_ContainerlessUpdate {

// Deletes a file, or a folder (with everything below it when recursive, else only when
// empty); a path that does not exist counts as deleted. A symbolic link is removed as a link.
// Failures are logged and give false.
bool DeletePath(const std::string& path, bool recursive);

// Creates or truncates the file (mode 0666), writes the bytes and flushes them to the disk;
// true only when every byte was written.
bool WriteWholeFile(const std::string& path, const void* bytes, size_t size);
// The whole content of a small file; none when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& path);

// Which file a name stands for: device, inode, size and modification time. A rename keeps
// them, so a file can be found again under whatever name a run left it.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t mtimeSeconds = 0;
  int64_t mtimeNanoseconds = 0;

  std::string ToText() const;
  static std::optional<FileId> FromText(std::string_view text);
  friend bool operator==(const FileId&, const FileId&) = default;
};
// The identity of the regular file at path (links are not followed); none for anything else.
std::optional<FileId> IdentifyFile(const std::string& path);

// Flushes the data of the file at path; false when it cannot be opened or flushed.
bool SyncFile(const std::string& path);
// Flushes a folder's entries (the renames and deletions in it).
bool SyncDirectory(const std::string& path);
// Flushes everything written to the file system that holds path: one call makes a whole
// batch of new files and renames durable.
bool SyncFileSystem(const std::string& path);

}  // namespace quarn_ContainerlessUpdate
