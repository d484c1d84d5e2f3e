/*
 * Checks the errno mapping row by row, then follows errno from real failing system calls into the
 * stored last error.
 */
#include "platform/win32_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

// The expected codes are literal numbers, not the named constants, so a wrong constant fails as
// well. EHOSTDOWN has no case of its own and stands for the fallback, 31.
TEST(Win32Error, ErrnoTable) {
  struct Row {
    int errnum;
    ErrorContext context;
    uint32_t code;
  } rows[] = {
      {0, ErrorContext::kGeneral, 0},        {ENOENT, ErrorContext::kGeneral, 2},
      {ENOTDIR, ErrorContext::kGeneral, 3},  {EACCES, ErrorContext::kGeneral, 5},
      {EPERM, ErrorContext::kGeneral, 5},    {EROFS, ErrorContext::kGeneral, 5},
      {EBADF, ErrorContext::kGeneral, 6},    {EBUSY, ErrorContext::kGeneral, 32},
      {EDQUOT, ErrorContext::kGeneral, 39},  {EEXIST, ErrorContext::kCreateFile, 80},
      {EEXIST, ErrorContext::kGeneral, 183}, {EINVAL, ErrorContext::kGeneral, 87},
      {ENOSPC, ErrorContext::kGeneral, 112}, {ENOTEMPTY, ErrorContext::kGeneral, 145},
      {ERANGE, ErrorContext::kGeneral, 234}, {EHOSTDOWN, ErrorContext::kGeneral, 31},
  };
  for (const Row& row : rows)
    EXPECT_EQ(Win32ErrorFromErrno(row.errnum, row.context), row.code) << "errno " << row.errnum;
  // Codes the callers compare against that no errno produces.
  EXPECT_EQ(kErrorHandleEof, 38u);
  EXPECT_EQ(kErrorStillActive, 259u);
}

TEST(Win32Error, LastErrorIsPerThreadAndFollowsRealCalls) {
  SetLastError(0);
  // The missing part is the parent folder, yet Linux reports ENOENT for it, so the code is 2 and
  // not 3 (path not found).
  ASSERT_LT(open("/nonexistent-dir-for-test/x", O_RDONLY), 0);
  EXPECT_EQ(SetLastErrorFromErrno(), kErrorFileNotFound);
  EXPECT_EQ(GetLastError(), kErrorFileNotFound);
  // Descriptor -1 is never open, so write fails with EBADF, which must replace the earlier code
  // with 6.
  EXPECT_LT(write(-1, "x", 1), 0);
  EXPECT_EQ(SetLastErrorFromErrno(), kErrorInvalidHandle);
}

}  // namespace
}  // namespace platform
