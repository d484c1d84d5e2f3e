/*
 * Translates errno values through one switch and keeps the result in a thread-local variable, so a
 * failure on one thread can't overwrite the code another is about to read. Success doesn't reset
 * it: the value stays until the thread sets it again.
 */
#include "platform/win32_error.h"

#include <cerrno>

namespace platform {

namespace {
thread_local uint32_t t_last_error = 0;
}

uint32_t Win32ErrorFromErrno(int errnum, ErrorContext context) {
  switch (errnum) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:  // opening a directory as a file is "access denied" on Windows
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EXDEV:
      return kErrorNotSameDevice;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    // On Linux EWOULDBLOCK has the same value, so it lands here too; a separate case label for it
    // would not compile.
    case EAGAIN:
      return kErrorLockViolation;
    case EDQUOT:
      return kErrorHandleDiskFull;
    case ENOSPC:
      return kErrorDiskFull;
    case EFBIG:
      return kErrorDiskFull;
    case EEXIST:
      // The one case where the context matters: EEXIST gives 80 for kCreateFile and 183 otherwise.
      return context == ErrorContext::kCreateFile ? kErrorFileExists : kErrorAlreadyExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ERANGE:
    case EOVERFLOW:
      return kErrorMoreData;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOTSUP:
      return kErrorNotSupported;
    case ECANCELED:
      return kErrorOperationAborted;
    case ELOOP:
      return kErrorCantResolveFilename;
    default:
      return kErrorGenFailure;
  }
}

uint32_t GetLastError() { return t_last_error; }

void SetLastError(uint32_t code) { t_last_error = code; }

uint32_t SetLastErrorFromErrno(ErrorContext context) {
  // errno is read here, so call this right after the failing call, before another library call can
  // change it.
  t_last_error = Win32ErrorFromErrno(errno, context);
  return t_last_error;
}

}  // namespace platform
