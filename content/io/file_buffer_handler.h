// A query handler over one file: reads and writes by span, plus copying, renaming and swapping
// the file on disk. It keeps a current position and serves one caller at a time.
#pragma once

#include <cstdint>
#include <string>

#include "content/io/query_handler.h"

namespace quarn {

class FileBufferHandler : public RefCounted<IQueryHandler> {
 public:
  // knownSize presets the file size (0: taken from the file when it is opened).
  FileBufferHandler(std::string path, bool readOnly, bool deleteOnDestroy, uint64_t knownSize = 0);
  ~FileBufferHandler() override;
  FileBufferHandler(const FileBufferHandler&) = delete;
  FileBufferHandler& operator=(const FileBufferHandler&) = delete;

  // Opens the file, creating an empty one when it does not exist. True when open.
  bool Open();
  // Closes the descriptor (the size is kept); with deleteFile the file is removed.
  void Close(bool deleteFile);

  // Writes the whole content to a new file at destination (replacing one that exists).
  bool WriteToFile(const std::string& destination);
  // Moves the file to newPath (replacing a file there) and reopens it there.
  bool Rename(const std::string& newPath);
  // Exchanges the two handlers' files on disk: each path then names the file that was the
  // other's. Either both files are exchanged or, after a failure, both keep their names.
  bool SwapName(FileBufferHandler& other);

  QueryResult Execute(const QueryParams& query) override;

  const std::string& path() const { return m_path; }
  bool readOnly() const { return m_readOnly; }
  bool isOpen() const { return m_fd >= 0; }
  uint64_t fileSize() const { return m_filesize; }

  // Test seams: the number of seeks made so far, and the rename the swap uses (nullptr
  // restores tzl_rename); the swap tries an atomic exchange first unless disabled.
  uint64_t SeekCountForTesting() const { return m_seeks; }
  using RenameFn = int (*)(const char* from, const char* to);
  static void SetRenameForTesting(RenameFn fn, bool useExchange);

 private:
  bool SeekTo(uint64_t offset);

  std::string m_path;
  bool m_readOnly;
  uint64_t m_filesize;
  bool m_deleteOnDestroy;
  int m_fd = -1;
  uint64_t m_position = 0;
  uint64_t m_seeks = 0;
};

}  // namespace quarn
