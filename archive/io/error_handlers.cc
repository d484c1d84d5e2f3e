/*
 * Supplies the answers a member's IO gets when a read, write or table goes wrong: false means the
 * failure stands, true that work may go on. Most base handlers go through Refuse, which records an
 * error naming the operation and the file. The standalone handler instead collects failed sectors
 * in call order, for a later GetFailedSectors.
 */
#include "archive/io/error_handlers.h"

#include "archive/common/archive_error.h"
#include "archive/io/archive_file.h"

namespace Halvorn::Zendra {
namespace {

constexpr int kErrorHandlerDisabled = 104;

}  // namespace

// A null file and a null name are both accepted; a member without a name gives the archive name, "
// # " and nothing after it.
std::string DescribeFile(const System_Zendra::ArchiveFile* file) {
  if (!file) return "<invalid handle>";
  const char* name = file->name ? file->name : "";
  if (file->archiveName) return std::string(file->archiveName) + " # " + name;
  return name;
}

bool ZndErrorHandler::Refuse(const char* operation, const System_Zendra::ArchiveFile* file) {
  ::Zendra::SetArchiveError(kErrorHandlerDisabled, "'%s' error handler disabled for '%s'.", operation,
                            DescribeFile(file).c_str());
  return false;
}

bool ZndErrorHandler::HandleInitSectorTableError(System_Zendra::ArchiveFile* file, void*, uint64_t, uint32_t) {
  return Refuse("Halvorn::Zendra::ZndErrorHandler::HandleInitSectorTableError", file);
}

bool ZndErrorHandler::HandleReadChecksumError(System_Zendra::ArchiveFile* file, uint32_t, uint32_t) {
  return Refuse("Halvorn::Zendra::ZndErrorHandler::HandleReadChecksumError", file);
}

// Fails without recording an error, unlike the handlers that go through Refuse.
bool ZndErrorHandler::HandleTransformError(int32_t) { return false; }

bool ZndErrorHandler::HandleReadZNDFileError(System_Zendra::ArchiveFile* file, void*, uint64_t, uint32_t) {
  return Refuse("Halvorn::Zendra::ZndErrorHandler::HandleReadZNDFileError", file);
}

bool ZndErrorHandler::HandleWriteFileError(System_Zendra::ArchiveFile* file, const void*, uint64_t, uint32_t) {
  return Refuse("Halvorn::Zendra::ZndErrorHandler::HandleWriteFileError", file);
}

bool ZndErrorHandler::HandleMD5BlockError(const MD5BlockErrorRecord& record) {
  return Refuse("Halvorn::Zendra::ZndErrorHandler::HandleMD5BlockError", record.file);
}

bool ZndErrorHandler::HandleNonStreamableFileError(System_Zendra::ArchiveFile* file, void*, uint64_t, uint32_t) {
  return Refuse("Halvorn::Zendra::ZndErrorHandler::HandleNonStreamableFileError", file);
}

// False means that no list is kept, and the caller's vector is left untouched.
bool ZndErrorHandler::GetFailedSectors(std::vector<int32_t>*) { return false; }

bool ZndStandaloneRepairErrorHandler::HandleTransformError(int32_t sector) {
  // A sector that fails twice is listed twice.
  m_sectors.push_back(sector);
  return true;
}

bool ZndStandaloneRepairErrorHandler::GetFailedSectors(std::vector<int32_t>* out) {
  // Copies, so the list keeps growing across calls; a null target is allowed and still gives true.
  if (out && out != &m_sectors) *out = m_sectors;
  return true;
}

}  // namespace Halvorn::Zendra
