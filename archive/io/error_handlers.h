// The error handlers a member's IO asks when reading goes wrong. The base handler refuses every
// repair; the standalone handler records the sectors whose transform failed and lets reading go
// on. (The repair-on-demand handler for archives in streaming storage derives from the base.)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace System_Zendra {
struct ArchiveFile;
}

namespace Halvorn::Zendra {

// Built by the MD5 block layer for HandleMD5BlockError.
struct MD5BlockErrorRecord {
  System_Zendra::ArchiveFile* file = nullptr;
  void* data = nullptr;
  uint64_t digestTablePosition = 0;
  uint32_t block = 0;
  uint32_t blockSize = 0;
  uint32_t amount = 0;
  void* digest = nullptr;
};

// "%s # %s" (archive name, file name) for a member, "%s" for a file of no archive,
// "<invalid handle>" for none.
std::string DescribeFile(const System_Zendra::ArchiveFile* file);

class ZndErrorHandler {
 public:
  virtual ~ZndErrorHandler() = default;
  virtual bool HandleInitSectorTableError(System_Zendra::ArchiveFile* file, void* table, uint64_t offset,
                                          uint32_t length);
  virtual bool HandleReadChecksumError(System_Zendra::ArchiveFile* file, uint32_t sectorCount, uint32_t length);
  virtual bool HandleTransformError(int32_t sector);
  virtual bool HandleReadZNDFileError(System_Zendra::ArchiveFile* file, void* buffer, uint64_t position,
                                      uint32_t count);
  virtual bool HandleWriteFileError(System_Zendra::ArchiveFile* file, const void* buffer, uint64_t position,
                                    uint32_t count);
  virtual bool HandleMD5BlockError(const MD5BlockErrorRecord& record);
  virtual bool HandleNonStreamableFileError(System_Zendra::ArchiveFile* file, void* buffer, uint64_t offset,
                                            uint32_t length);
  virtual bool GetFailedSectors(std::vector<int32_t>* out);

 protected:
  // Error 104 "'%s' error handler disabled for '%s'." with the operation's full name; false.
  static bool Refuse(const char* operation, const System_Zendra::ArchiveFile* file);
};

class ZndStandaloneRepairErrorHandler : public ZndErrorHandler {
 public:
  bool HandleTransformError(int32_t sector) override;
  bool GetFailedSectors(std::vector<int32_t>* out) override;

 private:
  std::vector<int32_t> m_sectors;
};

}  // namespace Halvorn::Zendra
