/*
 * Applies file changes to an install folder as one transaction that a journal can recover.
 * Building the array first settles an interrupted run. Placing or removing a file then asks the
 * chosen strategy where it goes, writes journal records and pushes undoable steps onto m_steps.
 * FinishRun goes through RunPostWork, which writes a marker and either finishes the steps or rolls
 * them back, last one first. When a commit fails, m_commitSteps is undone before m_steps. The
 * marker says which way the run is going, and the journal stays while an undo is incomplete.
 */
#include "content/update/post_work_array.h"

#include <errno.h>

#include <cstring>
#include <set>

#include "content/core/path_ops.h"
#include "content/io/file_buffer_handler.h"
#include "content/update/file_ops.h"
#include "content/update/reporter.h"
#include "content/update/temp_names.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn_ContainerlessUpdate {

using quarn::E_SUCCESS;
using quarn::Result;

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

// Works on its own copy. "/a//" becomes "/a", but one character is kept so that the root "/" does
// not turn into an empty path.
std::string StripTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string MarkerPath(const std::string& installDirectory) { return installDirectory + "/" + kMarkerName; }

}  // namespace

// Members are initialised in the order the header declares them, not the order of this list, so
// both folder strings must stay declared before m_sameDirectory and m_journal, which read them.
// The comparison strips a copy of the source: "/a/" and "/a" are the same folder, yet
// sourceDirectory() keeps the slash.
PostWorkArray::PostWorkArray(std::string sourceDirectory, std::string installDirectory, bool useTempForNew,
                             bool earlyCleanup, quarn::ContainerlessReporter* reporter)
    : m_sourceDirectory(std::move(sourceDirectory)),
      m_installDirectory(StripTrailingSlash(std::move(installDirectory))),
      m_sameDirectory(StripTrailingSlash(m_sourceDirectory) == m_installDirectory),
      m_useTempForNew(useTempForNew),
      m_earlyCleanup(earlyCleanup),
      m_reporter(reporter),
      m_journal(m_installDirectory) {
  if (useTempForNew) {
    m_prototype = std::make_unique<StrategyUseTempForNew>(m_sameDirectory);
  } else {
    m_prototype = std::make_unique<StrategyUseTempForOld>(m_sameDirectory);
  }
  // A run that was interrupted here is finished or undone before this one looks at the files.
  RecoverInterruptedPostWork(m_installDirectory);
}

PostWorkArray::~PostWorkArray() = default;

// Relies on m_installDirectory having no trailing slash. With "/i" installed, "/i2/a" matches the
// prefix but has '2' where the slash must be; "/i" and "/i/" are too short and count as outside.
bool PostWorkArray::InsideInstallDirectory(const std::string& path) const {
  return path.size() > m_installDirectory.size() + 1 &&
         path.compare(0, m_installDirectory.size(), m_installDirectory) == 0 && path[m_installDirectory.size()] == '/';
}

// Handles only the parts that end before a slash, so the last part is left as the file's name:
// "/i/x/y/n.bin" checks "/i", "/i/x" and "/i/x/y". After a failure midway, the folders already
// made keep their steps and can still be undone.
Result PostWorkArray::CreateDirectories(const std::string& path) {
  if (path.empty()) return quarn::E_INVALID_ARGUMENT;
  // The added one leaves room for the terminating zero.
  if (path.size() + 1 > quarn::PathOps::MAX_PATH_LENGTH) return quarn::E_INVALID_PATH;
  // A drive prefix ("C:/") is not a folder to create.
  const size_t start = path.size() > 2 && path[1] == ':' && path[2] == '/' ? 3 : 1;
  // Starting at 1 skips a leading slash, which would give an empty prefix. In "C:/a/b.txt" the
  // start is 3, the next slash is at 4, and the first prefix is "C:/a".
  for (size_t i = start; i < path.size(); ++i) {
    if (path[i] != '/') continue;
    const std::string prefix = path.substr(0, i);
    tzl_stat_t st;
    if (tzl_stat(prefix.c_str(), &st) == 0) {
      if ((st.st_mode & 0x4000) == 0) return quarn::E_EXISTS;
      continue;
    }
    // Folders below the install folder are journalled; the install folder itself and those
    // above it come before the journal can exist.
    if (InsideInstallDirectory(prefix)) {
      // Recorded before the mkdir, so a run killed between the two leaves a record without a
      // folder, not a folder without a record. A non-zero Result is taken as failure here and
      // below, which needs E_SUCCESS to be zero.
      if (Result r = m_journal.RecordDirectory(prefix)) return r;
    }
    if (tzl_mkdir(prefix.c_str()) != 0) {
      // Another process may have made the folder since the check above. It is accepted but gets no
      // step, so Rollback does not treat it as this run's.
      if (errno == EEXIST && tzl_stat(prefix.c_str(), &st) == 0 && (st.st_mode & 0x4000)) continue;
      TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't create the folder - %s", prefix);
      return quarn::E_IO_ERROR;
    }
    // Parents are pushed before their children, so undoing from the end takes the inner folder
    // first, while a folder can be removed only when empty.
    m_steps.push_back(m_prototype->MakeStep(std::string(), prefix, true, false));
  }
  return E_SUCCESS;
}

// Shrinks m_steps to the count noted by PrepareTarget, which also takes back folders made for the
// failed file. It stops at the first step that cannot be undone, so the order of the remaining
// steps is kept.
void PostWorkArray::UndoMoveAside(size_t stepsBefore) {
  while (m_steps.size() > stepsBefore) {
    if (!m_steps.back()->Rollback()) return;  // it stays for the run's rollback
    m_steps.pop_back();
  }
}

Result PostWorkArray::PrepareTarget(const std::string& target, const Prepare& prepare, std::string* outPath,
                                    bool* moved, size_t* stepsBefore) {
  if (m_prototype->keepOld() && !target.empty()) {
    if (Result r = m_journal.RecordOld(target)) return r;
  }
  *stepsBefore = m_steps.size();
  // The count is taken before this call, so steps that prepare pushes are among those
  // UndoMoveAside takes back.
  if (Result r = prepare(outPath, moved)) return r;
  if (!outPath->empty()) {
    if (Result r = CreateDirectories(*outPath)) {
      UndoMoveAside(*stepsBefore);
      return r;
    }
  }
  return E_SUCCESS;
}

Result PostWorkArray::PlaceNewFile(const std::string& oldPath, const std::string& target,
                                   quarn::FileBufferHandler& handler) {
  const bool keepOld = m_prototype->keepOld();
  std::string outPath;
  bool moved = false;
  size_t stepsBefore = 0;
  auto prepare = [&](std::string* out, bool* m) { return m_prototype->PrepareNew(oldPath, target, out, *this, m, 0); };
  if (Result r = PrepareTarget(target, prepare, &outPath, &moved, &stepsBefore)) return r;
  // The new file lands on its target now (not at the commit) when the strategy puts it
  // there or the early cleanup finishes it: it must be complete on the disk first.
  const bool immediate = outPath == target || m_earlyCleanup;
  Result journalled = E_SUCCESS;
  if (keepOld && !target.empty()) {
    // The path is still the one before the rename below; the next record adds the name the file is
    // about to get.
    journalled = m_journal.RecordNew(target, handler.path());
    if (!journalled && outPath != target) journalled = m_journal.RecordTemp(target, outPath);
    // Placed and final at once: no step is kept for it.
    if (!journalled && m_earlyCleanup && outPath == target) journalled = m_journal.RecordEarly(target);
    if (!journalled && immediate) {
      SyncFile(handler.path());
      journalled = m_journal.Flush(true);
    }
  }
  // A journal failure skips the rename, so the file does not move without its records.
  if (journalled != E_SUCCESS || !handler.Rename(outPath)) {
    if (journalled == E_SUCCESS) TZL_LOG(tzl::DIAG_ERROR, kChannel, "Failed to create file - %s", outPath);
    UndoMoveAside(stepsBefore);
    return journalled != E_SUCCESS ? journalled : quarn::E_IO_ERROR;
  }
  if (!(m_earlyCleanup && outPath == target)) {
    m_steps.push_back(m_prototype->MakeStep(target, outPath, true, false));
    // From here the last step belongs to this file, which the early cleanup relies on when it
    // takes m_steps.back(). In the other branch moved stays as prepare set it; when false, no old
    // file was moved aside and there is no step to clean up.
    moved = true;
  } else {
    m_earlyFinished.push_back(target);
  }
  if (moved && m_earlyCleanup) {
    handler.Close(false);
    bool done = false;
    if (Result r = m_steps.back()->EarlyCleanup(*this, &done)) return r;
    if (done) {
      m_steps.pop_back();
      // A file placed straight on its target was already listed above; the check avoids a second
      // entry.
      if (m_earlyFinished.empty() || m_earlyFinished.back() != target) m_earlyFinished.push_back(target);
    }
  }
  return E_SUCCESS;
}

Result PostWorkArray::PlaceExistingFile(quarn::FileBufferHandler& handler, const std::string& target) {
  const bool keepOld = m_prototype->keepOld();
  std::string outPath;
  bool moved = false;
  size_t stepsBefore = 0;
  auto prepare = [&](std::string* out, bool* m) {
    return m_prototype->PrepareExisting(handler, target, out, *this, m, 0);
  };
  if (Result r = PrepareTarget(target, prepare, &outPath, &moved, &stepsBefore)) return r;
  // A copy that goes straight to its target is written under a temp name and renamed onto
  // it, so the target is never a half-written file.
  const bool inPlace = !outPath.empty() && outPath == target;
  std::string written = outPath;
  // At this point written equals the target, so it must be cleared when no temp name can be made:
  // otherwise the copy would go straight over the old file. An empty name leads to the failure
  // branch, as an empty outPath does.
  if (inPlace && !MakeTempName(target, &written)) written.clear();
  bool ok = !written.empty() && handler.WriteToFile(written);
  Result journalled = E_SUCCESS;
  if (ok && keepOld) {
    journalled = m_journal.RecordNew(target, written);
    if (!journalled && !inPlace) journalled = m_journal.RecordTemp(target, written);
    if (!journalled && inPlace) {
      SyncFile(written);
      journalled = m_journal.Flush(true);
    }
  }
  if (ok && journalled == E_SUCCESS && inPlace) ok = tzl_rename(written.c_str(), target.c_str()) == 0;
  if (!ok || journalled != E_SUCCESS) {
    if (journalled == E_SUCCESS) TZL_LOG(tzl::DIAG_ERROR, kChannel, "Failed to create file - %s", outPath);
    // By now written is a temp copy and not the target. It goes before UndoMoveAside, which may
    // have to remove the folder that holds it.
    if (!written.empty()) tzl_unlink(written.c_str());
    UndoMoveAside(stepsBefore);
    return journalled != E_SUCCESS ? journalled : quarn::E_IO_ERROR;
  }
  m_steps.push_back(m_prototype->MakeStep(target, outPath, true, false));
  return E_SUCCESS;
}

Result PostWorkArray::RemoveOldFile(const std::string& oldPath, const std::string& target) {
  // Both records come before PrepareNew, which may move the old file aside.
  if (m_prototype->keepOld() && !oldPath.empty()) {
    if (Result r = m_journal.RecordOld(oldPath)) return r;
    if (Result r = m_journal.RecordRemoval(oldPath)) return r;
  }
  std::string outPath;
  bool moved = false;
  if (Result r = m_prototype->PrepareNew(oldPath, target, &outPath, *this, &moved, 0)) return r;
  if (!outPath.empty()) {
    if (Result r = CreateDirectories(outPath)) return r;
  }
  if (target.empty() && moved && m_earlyCleanup) {
    bool done = false;
    if (Result r = m_steps.back()->EarlyCleanup(*this, &done)) return r;
    if (done) {
      m_steps.pop_back();
      m_earlyFinished.push_back(oldPath);
    }
  }
  m_steps.push_back(m_prototype->MakeStep(oldPath, target, false, false));
  return E_SUCCESS;
}

Result PostWorkArray::Finish() {
  // Every new file and every record is on the disk before the first target changes.
  Result r = m_journal.Flush(false);
  if (r == E_SUCCESS) SyncFileSystem(m_installDirectory);
  // Three steps run as 2, 1, 0. The result is tested before the index, so the first failure ends
  // the loop.
  for (size_t i = m_steps.size(); r == E_SUCCESS && i-- > 0;) r = m_steps[i]->Finish(*this);
  if (r != E_SUCCESS) {
    // From here on an interrupted run is undone, not finished.
    if (m_markerWritten && !WriteMarker("Rollback")) DeleteMarker();
    // Both lists are tried even when the first undo fails; E_ROLLBACK needs both to be complete.
    Result commitUndone = Rollback(&m_commitSteps);
    TZL_LOG(tzl::DIAG_INFO, kChannel, "Enforced Rollback");
    Result stepsUndone = Rollback(nullptr);
    return commitUndone == quarn::E_ROLLBACK && stepsUndone == quarn::E_ROLLBACK ? quarn::E_ROLLBACK : quarn::E_FAILURE;
  }
  // The renames are on the disk before the old files they displaced are deleted.
  SyncFileSystem(m_installDirectory);
  // The journal is removed after the deletions, so a run killed among them still leaves its
  // records.
  Cleanup();
  m_journal.Remove();
  return E_SUCCESS;
}

bool PostWorkArray::Cleanup() {
  PostWorkList& list = m_commitSteps.empty() ? m_steps : m_commitSteps;
  std::set<std::string> folders;
  for (size_t i = list.size(); i-- > 0;) {
    const IPostWork& step = *list[i];
    const std::string& temp = step.tempPath();
    // Only names of the run's own form are deleted, so a step that holds an ordinary name does not
    // cost a real file.
    if (!IsOwnTempName(temp)) continue;
    if (DeletePath(temp, step.recursive())) {
      if (InsideInstallDirectory(temp)) {
        const size_t begin = m_installDirectory.size() + 1;
        const size_t slash = temp.rfind('/');
        // With "/i" and "/i/a/b/.x", begin is 3 and slash is 6, which gives "a/b/". For a file
        // directly in the install folder the slash lies at begin - 1, and nothing is added.
        if (slash >= begin) folders.insert(temp.substr(begin, slash + 1 - begin));
      }
    } else {
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "Cleanup: Couldn't delete the old file - %s", temp);
      if (m_reporter) m_reporter->OnUndeletableFile(temp.c_str());
    }
  }
  // Folders left empty go, deepest first; one that still holds files stays.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::string relative = *it;
    while (!relative.empty() && relative.back() == '/') relative.pop_back();
    // For "a/b" this tries "a/b" and then "a". The result of rmdir is ignored because it refuses a
    // folder that is not empty.
    while (!relative.empty()) {
      tzl_rmdir((m_installDirectory + "/" + relative).c_str());
      const size_t slash = relative.rfind('/');
      relative.resize(slash == std::string::npos ? 0 : slash);
    }
  }
  return true;
}

// The journal is removed only after m_steps is fully undone with no commit step left. Undoing
// m_commitSteps alone keeps it, since m_steps still has to follow.
Result PostWorkArray::Rollback(PostWorkList* list) {
  PostWorkList& steps = list ? *list : m_steps;
  bool failed = false;
  for (size_t i = steps.size(); i-- > 0;) {
    if (steps[i]->Rollback()) {
      // Erasing shifts only later entries, which were already visited, so the index stays valid.
      steps.erase(steps.begin() + static_cast<ptrdiff_t>(i));
    } else {
      failed = true;
    }
  }
  if (failed) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Critical error happened while reverting, need to run 'Repair'");
    // The next start finishes the rollback from the journal.
    m_journal.Flush(true);
    return quarn::E_FAILURE;
  }
  // Everything is undone: nothing is left for a recovery to do.
  if (!list && m_commitSteps.empty()) m_journal.Remove();
  return quarn::E_ROLLBACK;
}

bool PostWorkArray::WriteMarker(const char* text) {
  const std::string path = MarkerPath(m_installDirectory);
  if (!WriteWholeFile(path, text, strlen(text))) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't create the marker file - %s", path);
    return false;
  }
  SyncDirectory(m_installDirectory);
  m_markerWritten = true;
  return true;
}

void PostWorkArray::DeleteMarker() {
  tzl_unlink(MarkerPath(m_installDirectory).c_str());
  m_markerWritten = false;
}

Result RunPostWork(PostWorkArray& array, bool commit) {
  TZL_LOG(tzl::DIAG_INFO, kChannel, "%s", commit ? "Cleanup" : "Rollback");
  Result r;
  // WriteMarker stands first so that it also runs for a rollback, where its failure is tolerated.
  if (!array.WriteMarker(commit ? "Cleanup" : "Rollback") && commit) {
    TZL_LOG(tzl::DIAG_INFO, kChannel, "Enforced Rollback");
    r = array.Rollback();
  } else {
    r = commit ? array.Finish() : array.Rollback();
  }
  // The marker goes even after E_FAILURE; the journal that stays is what the next start works
  // from.
  array.DeleteMarker();
  return r;
}

Result FinishRun(PostWorkArray& array, Result installResult, bool rollbackOnFailure,
                 quarn::ContainerlessReporter* reporter) {
  if (reporter) reporter->OnProgress(PROGRESS_POST_WORK, nullptr, 0, 0, 0, 0, 0);
  const bool commit = installResult == E_SUCCESS || !rollbackOnFailure;
  const Result r = RunPostWork(array, commit);
  // A failed rollback without a commit is not passed to OnError; the caller learns of it from the
  // result alone.
  if (commit && r != E_SUCCESS && reporter) {
    if (r == quarn::E_ROLLBACK) {
      reporter->OnError(quarn::clupdater::CleanupRolledBack, "Failed to cleanup, rollback");
    } else {
      reporter->OnError(quarn::clupdater::CleanupNeedsRepair, "Failed to cleanup, need to run 'Repair'");
    }
  }
  if (reporter) reporter->OnProgress(PROGRESS_POST_WORK, nullptr, 1, 0, 0, 0, 0);
  if (commit) return r != E_SUCCESS ? r : installResult;
  if (r == quarn::E_ROLLBACK && installResult == quarn::E_CANCEL) return quarn::E_CANCEL;
  return r;
}

}  // namespace quarn_ContainerlessUpdate
