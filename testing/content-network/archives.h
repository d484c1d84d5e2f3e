// Archives of the content-network tree: objects appended one after another to an archive file,
// the archive's index (its key is the MD5 of the index's last 28 bytes), and the group index
// that merges every listed archive's index the way the content library's group does: entries
// in key order (lower archive first on equal keys), the offset field holding the archive's
// number above the offset inside it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "testing/content-network/content_network.h"
#include "testing/content-network/tree_io.h"

namespace contentnetwork {

// Index layout of the archives the builder writes.
constexpr uint8_t kIndexBlockKiB = 4;
constexpr uint8_t kIndexOffsetBytes = 4;
constexpr uint8_t kIndexSizeBytes = 4;
constexpr uint8_t kIndexChecksumSize = 8;

class ArchiveWriter {
 public:
  // Finished archives go to objectFile(key) and objectFile(key) + ".index".
  ArchiveWriter(std::string tree, uint64_t limit, const Sealer& sealer,
                std::function<std::string(const Bytes& key, const std::string& suffix)> objectFile);

  // The sink of the archive being filled (opened when none is) and where the next object goes.
  ObjectSink& sink();
  uint64_t position();
  // The object just written at offset is a member; closes the archive once it is full. Returns
  // the archive's number among those this writer made.
  size_t Keep(const Bytes& key, uint64_t offset);
  // Drops what was written from offset on (the object is on the network already).
  void Drop(uint64_t offset);
  // Closes the last archive; the archives made, in order.
  std::vector<ArchiveInfo> Finish();

 private:
  void Close();

  std::string tree_;
  uint64_t limit_;
  const Sealer& sealer_;
  std::function<std::string(const Bytes&, const std::string&)> objectFile_;
  std::unique_ptr<TempFile> current_;
  std::vector<IndexEntry> entries_;
  std::vector<ArchiveInfo> done_;
};

// The index file of an archive's entries (sorted here) and its key.
Bytes ArchiveIndexBytes(std::vector<IndexEntry>& entries, Bytes* key);

// The group index over the archives in configuration order, and its key.
Bytes GroupIndexBytes(const std::vector<ArchiveInfo>& archives, Bytes* key);

}  // namespace contentnetwork
