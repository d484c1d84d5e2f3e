/*
 * Turns result codes into their names and system error numbers into result codes. ResultName looks
 * the name up in a table laid out in enum order, and AppendResult puts that name into a log
 * record. ResultFromErrno chooses by file operation first and then by error number, with
 * E_IO_ERROR for whatever an operation does not list.
 */
#include "content/core/result.h"

#include <errno.h>

#include "net/base/diag_log.h"

namespace quarn {

namespace {
// Must keep the order of the Result enum without gaps, since the code itself is the index.
const char* const kNames[] = {
    "E_CANCEL",
    "E_SUCCESS",
    "E_FAILURE",
    "E_INVALID_ARGUMENT",
    "E_UNSUPPORTED_QUERY_TYPE",
    "E_INVALID_KEY_FORMAT",
    "E_NOT_FOUND",
    "E_NOT_AVAILABLE",
    "E_EXISTS",
    "E_DELETED",
    "E_IS_DIRECTORY",
    "E_NOT_DIRECTORY",
    "E_END",
    "E_ACCESS_DENIED",
    "E_INSUFFICIENT_CAPACITY",
    "E_DISK_FULL",
    "E_IO_ERROR",
    "E_DATA_ERROR",
    "E_INTERNAL_DATA_ERROR",
    "E_MISSING_CRYPTKEY",
    "E_INVALID_PANGOLINKEY",
    "E_NOT_VERIFIED",
    "E_NOT_ALIGNED",
    "E_ASYNC",
    "E_INVALID_PATH",
    "E_ROLLBACK",
    "E_STORAGE_INIT",
    "E_INVALID_SEGMENT",
    "E_BUSY",
};
}  // namespace

const char* ResultName(int32_t code) {
  if (code < E_CANCEL || code > E_BUSY) return "<invalid>";
  // Codes start at -1, so E_CANCEL reads entry 0 and E_NOT_FOUND (5) reads entry 6.
  return kNames[code + 1];
}

tzl::DiagFormatter& AppendResult(tzl::DiagFormatter& record, int32_t code) {
  record.AppendString(ResultName(code));
  return record;
}

Result ResultFromErrno(FileOp op, int err) {
  switch (op) {
    case FileOp::kOpen:
      if (err == EPERM) return E_ACCESS_DENIED;
      if (err == ENOENT) return E_NOT_FOUND;
      if (err == ENOSPC) return E_INSUFFICIENT_CAPACITY;
      if (err == EISDIR) return E_IS_DIRECTORY;
      return E_IO_ERROR;
    case FileOp::kStat:
    case FileOp::kRemove:
    case FileOp::kRename:
    case FileOp::kList:
      if (err == EPERM || err == EACCES) return E_ACCESS_DENIED;
      if (err == ENOENT) return E_NOT_FOUND;
      // Only listing singles out ENOTDIR; the three operations sharing this branch report it as
      // E_IO_ERROR.
      if (op == FileOp::kList && err == ENOTDIR) return E_NOT_DIRECTORY;
      return E_IO_ERROR;
    case FileOp::kMakeDir:
      return err == EACCES ? E_ACCESS_DENIED : E_IO_ERROR;
    case FileOp::kClose:
      return err == ENOSPC ? E_INSUFFICIENT_CAPACITY : E_IO_ERROR;
    case FileOp::kWrite:
      return (err == ENOSPC || err == EDQUOT) ? E_DISK_FULL : E_IO_ERROR;
  }
  // Each case returns, so this is reached only by a value outside the enumerators.
  return E_IO_ERROR;
}

}  // namespace quarn
