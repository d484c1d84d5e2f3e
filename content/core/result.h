// Result codes of the content library. 0 is success, every other value a failure; the names
// appear in logs and are part of the library's vocabulary.
#pragma once

#include <cstdint>

namespace tzl {
class DiagFormatter;
}

namespace quarn {

enum Result : int32_t {
  E_CANCEL = -1,
  E_SUCCESS = 0,
  E_FAILURE = 1,
  E_INVALID_ARGUMENT = 2,
  E_UNSUPPORTED_QUERY_TYPE = 3,
  E_INVALID_KEY_FORMAT = 4,
  E_NOT_FOUND = 5,
  E_NOT_AVAILABLE = 6,
  E_EXISTS = 7,
  E_DELETED = 8,
  E_IS_DIRECTORY = 9,
  E_NOT_DIRECTORY = 10,
  E_END = 11,
  E_ACCESS_DENIED = 12,
  E_INSUFFICIENT_CAPACITY = 13,
  E_DISK_FULL = 14,
  E_IO_ERROR = 15,
  E_DATA_ERROR = 16,
  E_INTERNAL_DATA_ERROR = 17,
  E_MISSING_CRYPTKEY = 18,
  E_INVALID_PANGOLINKEY = 19,
  E_NOT_VERIFIED = 20,
  E_NOT_ALIGNED = 21,
  E_ASYNC = 22,
  E_INVALID_PATH = 23,
  E_ROLLBACK = 24,
  E_STORAGE_INIT = 25,
  E_INVALID_SEGMENT = 26,
  E_BUSY = 27,
};

// The code's name ("E_NOT_FOUND"), "<invalid>" for a value outside the table.
const char* ResultName(int32_t code);

// Appends the code's name as the record's next string argument; returns the record.
tzl::DiagFormatter& AppendResult(tzl::DiagFormatter& record, int32_t code);

// How the operating system's error numbers map to results differs per file operation.
enum class FileOp {
  kOpen,  // opening a file: EACCES is an I/O error, ENOSPC insufficient capacity
  kStat,  // status, removal, renaming: EACCES and EPERM are access denied
  kRemove,
  kRename,
  kList,     // listing a directory: also ENOTDIR
  kMakeDir,  // creating a directory: EACCES is access denied, all else I/O error
  kClose,    // closing or writing: ENOSPC is a full disk
  kWrite,
};
Result ResultFromErrno(FileOp op, int err);

}  // namespace quarn
