// The file transaction of an update run. The run never overwrites a file in place: every
// change it makes while files are fetched is prepared next to its target under a temp name
// and recorded as a step; at the end the run commits all steps ("Cleanup": new files take
// their final names, the displaced old files are deleted) or undoes them in reverse order
// ("Rollback").
//
// What holds through it: each target is at every moment either its complete old file or its
// complete new file; after a rollback the install folder is as it was before the run; and a
// run that is killed midway is finished or undone as a whole by the next sweep of the folder
// (see journal.h). An early cleanup gives the last point up for speed and disk space: each
// file is final as soon as it is placed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "content/core/result.h"
#include "content/update/journal.h"
#include "content/update/post_work.h"

namespace quarn {
class ContainerlessReporter;
class FileBufferHandler;
}  // namespace quarn

namespace quarn_ContainerlessUpdate {

class PostWorkArray {
 public:
  // useTempForNew selects StrategyUseTempForNew, else StrategyUseTempForOld; old files are kept
  // for the rollback when both folders are the same (as they are in this system). A run that
  // was interrupted in the install folder is settled first (RecoverInterruptedPostWork), so
  // the caller plans over whole files: create the array before looking at the files.
  PostWorkArray(std::string sourceDirectory, std::string installDirectory, bool useTempForNew, bool earlyCleanup,
                quarn::ContainerlessReporter* reporter);
  ~PostWorkArray();
  PostWorkArray(const PostWorkArray&) = delete;
  PostWorkArray& operator=(const PostWorkArray&) = delete;

  // Creates the missing folders on the way to a file path (recorded, so a rollback removes
  // them). E_INVALID_ARGUMENT, E_INVALID_PATH (260 characters or more), E_EXISTS (a part is a
  // file), E_IO_ERROR.
  quarn::Result CreateDirectories(const std::string& path);
  // Puts a newly written file (open in handler under a temp name) where the strategy wants it
  // and records the steps.
  quarn::Result PlaceNewFile(const std::string& oldPath, const std::string& target, quarn::FileBufferHandler& handler);
  // Writes the content of an existing file (open in handler) to where the strategy wants the
  // target and records the step.
  quarn::Result PlaceExistingFile(quarn::FileBufferHandler& handler, const std::string& target);
  // Records the removal of an old file (target is empty).
  quarn::Result RemoveOldFile(const std::string& oldPath, const std::string& target);

  // Commits every step, then deletes the displaced files. A failed commit undoes the commit
  // steps and then all steps: E_ROLLBACK when everything was undone, E_FAILURE when something
  // could not be (the next start finishes the rollback).
  quarn::Result Finish();
  // Deletes the displaced old files and the folders they leave empty; a file that cannot be
  // deleted is reported and left. Always true.
  bool Cleanup();
  // Undoes the list (the steps when none), last step first. Every step is tried: E_ROLLBACK
  // when all were undone, E_FAILURE (logged) when any was not; those stay in the list.
  quarn::Result Rollback(PostWorkList* list = nullptr);

  // The cleanup marker around the post-work: "Cleanup" or "Rollback".
  bool WriteMarker(const char* text);
  void DeleteMarker();

  // The targets an early cleanup has already made final (replaced or removed), in order: a
  // rollback cannot undo them.
  const std::vector<std::string>& earlyFinished() const { return m_earlyFinished; }

  PostWorkList& steps() { return m_steps; }
  PostWorkList& commitSteps() { return m_commitSteps; }
  PostWorkJournal& journal() { return m_journal; }
  const std::string& sourceDirectory() const { return m_sourceDirectory; }
  const std::string& installDirectory() const { return m_installDirectory; }
  bool sameDirectory() const { return m_sameDirectory; }
  bool useTempForNew() const { return m_useTempForNew; }
  bool earlyCleanup() const { return m_earlyCleanup; }
  quarn::ContainerlessReporter* reporter() const { return m_reporter; }

 private:
  using Prepare = std::function<quarn::Result(std::string* outPath, bool* moved)>;
  // The start of every placement: the target's old file is journalled, prepare (a strategy
  // slot) decides where the new file goes, moving old files aside where it keeps them, and
  // the folders on the way are made. A failure moves back what was moved aside.
  quarn::Result PrepareTarget(const std::string& target, const Prepare& prepare, std::string* outPath, bool* moved,
                              size_t* stepsBefore);
  // Whether path lies strictly below the install folder (the journal lives in it).
  bool InsideInstallDirectory(const std::string& path) const;
  // Undoes the step that moved an old file aside when placing its replacement failed.
  void UndoMoveAside(size_t stepsBefore);

  PostWorkList m_steps;
  PostWorkList m_commitSteps;
  std::string m_sourceDirectory;
  std::string m_installDirectory;
  bool m_sameDirectory;
  bool m_useTempForNew;
  bool m_earlyCleanup;
  quarn::ContainerlessReporter* m_reporter;
  std::unique_ptr<IPostWork> m_prototype;
  PostWorkJournal m_journal;
  std::vector<std::string> m_earlyFinished;
  bool m_markerWritten = false;
};

// The post-work of a run: writes the cleanup marker, commits (Finish) or rolls back, deletes
// the marker. A commit is not begun without its marker (a crash in it could not be finished
// then): the steps are rolled back instead.
quarn::Result RunPostWork(PostWorkArray& array, bool commit);

// The end of an update run after its installation step: progress 12, the post-work (commit
// when the installation succeeded or rollbackOnFailure is off, else rollback), the reporter's
// cleanup errors, progress 12 with a = 1. Returns the run's result: E_SUCCESS only when the
// installation succeeded and the commit completed (a cancel that arrives during the commit
// does not change that: the new build is in place); the installation's error after a commit
// of what it had prepared; E_CANCEL after a cancelled installation was rolled back; otherwise
// the post-work's result (E_ROLLBACK, or E_FAILURE when something could not be undone).
quarn::Result FinishRun(PostWorkArray& array, quarn::Result installResult, bool rollbackOnFailure,
                        quarn::ContainerlessReporter* reporter);

}  // namespace quarn_ContainerlessUpdate
