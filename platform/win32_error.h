// Windows error codes and their mapping from errno.
//
// The base library branches on a handful of Win32 error numbers (file not found, access denied,
// disk full, ...). The Linux implementation produces errno values; this header gives the numbers
// names and maps errno onto them, and keeps a per-thread "last error" the way the Windows calls do.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr uint32_t kErrorSuccess = 0;
inline constexpr uint32_t kErrorInvalidFunction = 1;
inline constexpr uint32_t kErrorFileNotFound = 2;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint32_t kErrorTooManyOpenFiles = 4;
inline constexpr uint32_t kErrorAccessDenied = 5;
inline constexpr uint32_t kErrorInvalidHandle = 6;
inline constexpr uint32_t kErrorNotEnoughMemory = 8;
inline constexpr uint32_t kErrorNotSameDevice = 17;
inline constexpr uint32_t kErrorGenFailure = 31;
inline constexpr uint32_t kErrorSharingViolation = 32;
inline constexpr uint32_t kErrorLockViolation = 33;
inline constexpr uint32_t kErrorHandleEof = 38;
inline constexpr uint32_t kErrorHandleDiskFull = 39;
inline constexpr uint32_t kErrorNotSupported = 50;
inline constexpr uint32_t kErrorFileExists = 80;
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorBrokenPipe = 109;
inline constexpr uint32_t kErrorDiskFull = 112;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorDirNotEmpty = 145;
inline constexpr uint32_t kErrorAlreadyExists = 183;
inline constexpr uint32_t kErrorFilenameExcedRange = 206;
inline constexpr uint32_t kErrorMoreData = 234;
inline constexpr uint32_t kErrorStillActive = 259;  // also the exit code of a process still running
inline constexpr uint32_t kErrorOperationAborted = 995;
inline constexpr uint32_t kErrorCantResolveFilename = 1921;

// Which Windows call the errno stands for, where Windows answers differently for the same cause:
// an existing target is 80 (file exists) when a file is created, 183 (already exists) when a
// directory is created or an entry renamed.
enum class ErrorContext { kGeneral, kCreateFile };

// The Win32 code for an errno value. 0 maps to 0; values without a closer match give 31.
uint32_t Win32ErrorFromErrno(int errnum, ErrorContext context = ErrorContext::kGeneral);

// The calling thread's last error, as GetLastError/SetLastError keep it.
uint32_t GetLastError();
void SetLastError(uint32_t code);
// Sets the last error from errno (read at the call) and returns it.
uint32_t SetLastErrorFromErrno(ErrorContext context = ErrorContext::kGeneral);

}  // namespace platform
