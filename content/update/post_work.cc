/*
 * Moves an update's files into place through renames that can be undone. A strategy object serves
 * as a template: its Prepare calls pick the path to write to, and MakeStep clones it into a step
 * with a main and a temp path. Before an old file is moved aside, its new name goes into the
 * journal for a recovery after a crash; once it has moved, a step is added for a rollback in this
 * process. Steps build on one another, so undoing them must start with the last.
 */
#include "content/update/post_work.h"

#include <errno.h>

#include "content/io/file_buffer_handler.h"
#include "content/update/file_ops.h"
#include "content/update/journal.h"
#include "content/update/post_work_array.h"
#include "content/update/temp_names.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn_ContainerlessUpdate {

using quarn::E_FAILURE;
using quarn::E_SUCCESS;
using quarn::Result;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

bool Exists(const std::string& path) {
  tzl_stat_t st;
  return tzl_stat(path.c_str(), &st) == 0;
}

}  // namespace

std::unique_ptr<IPostWork> IPostWork::MakeStep(std::string mainPath, std::string tempPath, bool deleteOnRollback,
                                               bool recursive) const {
  // Clone carries over only the strategy type and m_keepOld; the paths and flags are set here, and
  // m_exchanged starts as false.
  std::unique_ptr<IPostWork> step = Clone();
  step->m_mainPath = std::move(mainPath);
  step->m_tempPath = std::move(tempPath);
  step->m_delete = deleteOnRollback;
  step->m_recursive = recursive;
  return step;
}

bool IPostWork::Rollback() {
  if (m_delete) {
    if (!DeletePath(m_tempPath, m_recursive)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Rollback: Couldn't delete - %s", m_tempPath);
      return false;
    }
    return true;
  }
  if (m_tempPath.empty()) return true;
  // A step with main "a" and temp "a.x" moves "a.x" back to "a". After an exchange both names hold
  // a file, and a plain rename would destroy the one at the main path.
  const int r = m_exchanged ? tzl_rename_exchange(m_tempPath.c_str(), m_mainPath.c_str())
                            : tzl_rename(m_tempPath.c_str(), m_mainPath.c_str());
  if (r != 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Rollback: Couldn't rename %s > %s", m_tempPath, m_mainPath);
    return false;
  }
  return true;
}

Result IPostWork::Commit(PostWorkArray& array) {
  if (m_mainPath.empty()) return E_SUCCESS;
  const bool keepOld = m_keepOld && Exists(m_mainPath);
  // Moves the old file to a temp name of its own, kept until the cleanup.
  auto moveOldAside = [&]() -> Result {
    std::string aside;
    if (!MakeTempName(m_mainPath, &aside)) return E_FAILURE;
    // A crash after the rename leaves the old file only under aside, so the journal must know that
    // name first.
    if (array.journal().RecordTemp(m_mainPath, aside) || array.journal().Flush(false)) return E_FAILURE;
    if (tzl_rename(m_mainPath.c_str(), aside.c_str()) != 0) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't rename the old name into the temp old name - %s", m_mainPath);
      return E_FAILURE;
    }
    array.commitSteps().push_back(MakeStep(m_mainPath, aside, false, false));
    return E_SUCCESS;
  };
  // No temp path means that no new file comes: the target is taken away by moving it aside, or
  // left as it is when keepOld is false.
  if (m_tempPath.empty()) return keepOld ? moveOldAside() : E_SUCCESS;
  if (keepOld) {
    // One exchange puts the new file in place and the old one under the temp name: the target
    // is never missing, and the rollback is the same exchange again.
    if (tzl_rename_exchange(m_tempPath.c_str(), m_mainPath.c_str()) == 0) {
      std::unique_ptr<IPostWork> step = MakeStep(m_mainPath, m_tempPath, false, false);
      step->m_exchanged = true;
      array.commitSteps().push_back(std::move(step));
      return E_SUCCESS;
    }
    if (errno != EINVAL) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't rename the new name into the original name - %s", m_tempPath);
      return E_FAILURE;
    }
    // The file system cannot exchange names: the old file goes aside first.
    if (Result r = moveOldAside()) return r;
  }
  if (tzl_rename(m_tempPath.c_str(), m_mainPath.c_str()) != 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't rename the new name into the original name - %s", m_tempPath);
    return E_FAILURE;
  }
  // The names are swapped because the new file now sits at the main path and a rollback has to
  // move it back to its temp name. If the old file went aside, that step is earlier in the list;
  // undoing from the end frees the main path before the old file returns.
  array.commitSteps().push_back(MakeStep(m_tempPath, m_mainPath, false, false));
  return E_SUCCESS;
}

// StrategyUseTempForNew

std::unique_ptr<IPostWork> StrategyUseTempForNew::Clone() const {
  return std::make_unique<StrategyUseTempForNew>(m_keepOld);
}

Result StrategyUseTempForNew::PrepareExisting(quarn::FileBufferHandler&, const std::string& target,
                                              std::string* outPath, PostWorkArray& array, bool* moved, int flag) {
  return PrepareNew(std::string(), target, outPath, array, moved, flag);
}

Result StrategyUseTempForNew::PrepareNew(const std::string&, const std::string& target, std::string* outPath,
                                         PostWorkArray&, bool*, int) {
  // Nothing moves yet, so moved and the array stay untouched. An empty target gives an empty path
  // and still succeeds.
  outPath->clear();
  if (target.empty()) return E_SUCCESS;
  return MakeTempName(target, outPath) ? E_SUCCESS : E_FAILURE;
}

Result StrategyUseTempForNew::Finish(PostWorkArray& array) { return Commit(array); }

Result StrategyUseTempForNew::EarlyCleanup(PostWorkArray& array, bool* done) {
  // Other steps give success with done untouched, so the caller must set done beforehand.
  if (!IsOwnTempName(m_tempPath) || !m_keepOld) return E_SUCCESS;
  // The new file replaces the old one in one rename (the target is never missing); from here
  // on the step cannot be undone.
  SyncFile(m_tempPath);
  // The record must be durable before the rename. Without it a rollback would search for the old
  // file, which the rename destroys. After a crash between the two, the recovery skips the target,
  // which still holds its whole old file.
  if (array.journal().RecordEarly(m_mainPath) || array.journal().Flush(true)) return E_FAILURE;
  if (tzl_rename(m_tempPath.c_str(), m_mainPath.c_str()) != 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't rename the temp new name into the old name(early cleanup) - %s",
            m_mainPath);
    return E_FAILURE;
  }
  *done = true;
  return E_SUCCESS;
}

// StrategyUseTempForOld

std::unique_ptr<IPostWork> StrategyUseTempForOld::Clone() const {
  return std::make_unique<StrategyUseTempForOld>(m_keepOld);
}

Result StrategyUseTempForOld::PrepareExisting(quarn::FileBufferHandler& handler, const std::string& target,
                                              std::string* outPath, PostWorkArray& array, bool* moved, int flag) {
  if (m_keepOld && flag == 0) {
    const std::string path = handler.path();
    std::string aside;
    if (!MakeTempName(path, &aside)) return E_FAILURE;
    PostWorkJournal& journal = array.journal();
    // RecordOld reads the identity through path, so it must run before the rename takes the file
    // away. The chain stops at the first failure, and then nothing has moved.
    if (journal.RecordOld(path) || journal.RecordTemp(path, aside) || journal.Flush(true)) return E_FAILURE;
    if (!handler.Rename(aside)) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't rename the old name into the temp old name - %s", path);
      return E_FAILURE;
    }
    array.steps().push_back(MakeStep(path, aside, false, false));
    *moved = true;
  }
  *outPath = target;
  return E_SUCCESS;
}

Result StrategyUseTempForOld::PrepareNew(const std::string& oldPath, const std::string& target, std::string* outPath,
                                         PostWorkArray& array, bool* moved, int flag) {
  if (!oldPath.empty() && m_keepOld && flag == 0 && Exists(oldPath)) {
    std::string aside;
    if (!MakeTempName(oldPath, &aside)) return E_FAILURE;
    PostWorkJournal& journal = array.journal();
    if (journal.RecordOld(oldPath) || journal.RecordTemp(oldPath, aside) || journal.Flush(true)) return E_FAILURE;
    if (tzl_rename(oldPath.c_str(), aside.c_str()) != 0) {
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't rename the old name into the temp old name - %s", oldPath);
      return E_FAILURE;
    }
    array.steps().push_back(MakeStep(oldPath, aside, false, false));
    *moved = true;
  }
  *outPath = target;
  return E_SUCCESS;
}

// The Prepare calls already gave out the target itself as the path to write to, so no file is left
// to move.
Result StrategyUseTempForOld::Finish(PostWorkArray&) { return E_SUCCESS; }

Result StrategyUseTempForOld::EarlyCleanup(PostWorkArray& array, bool* done) {
  if (!IsOwnTempName(m_tempPath) || !m_keepOld) return E_SUCCESS;
  // The new file must be on the disk before its only alternative goes.
  SyncFile(m_mainPath);
  // The main path holds the new file here and the temp path the old one. With the record durable
  // before the delete, a recovery leaves the new file in place instead of searching for a deleted
  // old one.
  if (array.journal().RecordEarly(m_mainPath) || array.journal().Flush(true)) return E_FAILURE;
  if (!DeletePath(m_tempPath, false)) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't delete the file(early cleanup) - %s", m_mainPath);
    return E_FAILURE;
  }
  *done = true;
  return E_SUCCESS;
}

}  // namespace quarn_ContainerlessUpdate
