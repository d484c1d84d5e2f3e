/*
 * Checks ResultFromErrno against a table of operation, error number and expected result. Each
 * operation has rows for the numbers it singles out and at least one that falls through to
 * E_IO_ERROR.
 */
#include "content/core/result.h"

#include <errno.h>
#include <gtest/gtest.h>

namespace quarn {
namespace {

// Each file operation maps the system's error numbers its own way.
TEST(ResultFromErrnoTest, PerOperationTable) {
  // The same number recurs on purpose: EACCES is an I/O error for kOpen but access denied for
  // kMakeDir, and EPERM is the reverse.
  struct Case {
    FileOp op;
    int err;
    Result expected;
  } cases[] = {
      {FileOp::kOpen, EPERM, E_ACCESS_DENIED},
      {FileOp::kOpen, ENOENT, E_NOT_FOUND},
      {FileOp::kOpen, ENOSPC, E_INSUFFICIENT_CAPACITY},
      {FileOp::kOpen, EACCES, E_IO_ERROR},
      {FileOp::kOpen, EISDIR, E_IS_DIRECTORY},
      {FileOp::kOpen, EMFILE, E_IO_ERROR},
      {FileOp::kStat, EPERM, E_ACCESS_DENIED},
      {FileOp::kStat, EACCES, E_ACCESS_DENIED},
      {FileOp::kStat, ENOENT, E_NOT_FOUND},
      {FileOp::kStat, ENOTDIR, E_IO_ERROR},
      {FileOp::kRemove, EACCES, E_ACCESS_DENIED},
      {FileOp::kRemove, ENOENT, E_NOT_FOUND},
      {FileOp::kRemove, EBUSY, E_IO_ERROR},
      {FileOp::kRename, EPERM, E_ACCESS_DENIED},
      {FileOp::kRename, ENOENT, E_NOT_FOUND},
      {FileOp::kRename, EXDEV, E_IO_ERROR},
      {FileOp::kList, EACCES, E_ACCESS_DENIED},
      {FileOp::kList, ENOENT, E_NOT_FOUND},
      {FileOp::kList, ENOTDIR, E_NOT_DIRECTORY},
      {FileOp::kList, EIO, E_IO_ERROR},
      {FileOp::kMakeDir, EACCES, E_ACCESS_DENIED},
      {FileOp::kMakeDir, EPERM, E_IO_ERROR},
      {FileOp::kMakeDir, ENOENT, E_IO_ERROR},
      {FileOp::kClose, ENOSPC, E_INSUFFICIENT_CAPACITY},
      {FileOp::kClose, EIO, E_IO_ERROR},
      {FileOp::kWrite, ENOSPC, E_DISK_FULL},
      {FileOp::kWrite, EDQUOT, E_DISK_FULL},
      {FileOp::kWrite, EBADF, E_IO_ERROR},
  };
  for (const auto& c : cases) {
    // FileOp is a scoped enum and does not print by itself, so a failure shows its number, counted
    // from kOpen as 0: "op 4" is kList.
    EXPECT_EQ(ResultFromErrno(c.op, c.err), c.expected)
        << "op " << static_cast<int>(c.op) << " errno " << c.err << ": " << ResultName(ResultFromErrno(c.op, c.err));
  }
}

}  // namespace
}  // namespace quarn
