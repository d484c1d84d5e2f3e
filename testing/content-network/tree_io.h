// Files of the content-network tree: objects are written under a temporary name in the tree and
// renamed into place once whole (encrypted first when the build uses a Pangolin key), so a
// web server serving the tree never hands out half an object.
#pragma once

#include <cstdint>
#include <string>

#include "testing/content-network/frame_spec.h"

namespace contentnetwork {

// mkdir -p. Throws std::runtime_error.
void MakeDirs(const std::string& path);
Bytes ReadWholeFile(const std::string& path);
// Writes through a temporary name beside the target, then renames it into place.
void WriteFileAtomic(const std::string& path, const Bytes& data);
void WriteFileAtomic(const std::string& path, const std::string& text);

// The Pangolin key of a build: every object on the network is XORed with the Salsa20 stream of
// this key, the nonce being the last 8 bytes of the object's key, at the object's byte offsets.
struct Sealer {
  Bytes key;  // empty: objects are stored as they are
  void Apply(Bytes& data, const Bytes& objectKey, uint64_t offset = 0) const;
  void ApplyToFile(const std::string& path, const Bytes& objectKey) const;
};

// A file being written under a temporary name in a folder; removed unless committed.
class TempFile : public ObjectSink {
 public:
  explicit TempFile(const std::string& folder);
  ~TempFile() override;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void Append(const uint8_t* data, size_t size) override;
  void WriteAt(uint64_t offset, const uint8_t* data, size_t size) override;
  uint64_t position() const override { return size_; }
  // Cuts the file back to size bytes (an object that turned out to be there already).
  void Truncate(uint64_t size);
  // Closes the file, seals it under objectKey and renames it to path (folders made).
  void Commit(const std::string& path, const Sealer& sealer, const Bytes& objectKey);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

}  // namespace contentnetwork
