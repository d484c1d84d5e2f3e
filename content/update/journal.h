// The journal of a run's changes to the install folder, and the recovery that reads it after
// a run ended without finishing its post-work (the process was killed, the machine lost
// power).
//
// A run records, before it changes anything that a crash could leave half done: every folder
// it creates, for every target the identity of its old file (or that there was none), the
// identity of the file it should hold after the commit (or that it goes away), and every temp
// name under which either file may be found. Identities survive renames, so the recovery finds
// each file whatever step the run had reached. The direction comes from the cleanup marker: a
// commit that had begun ("Cleanup") is finished, anything else is undone. Either way every
// target ends whole, the new build or the old one, never a mixture.
//
// The file "cleanup.journal" in the install folder holds one record per line; a run holds it
// locked, so a second run on the folder sees that it is live.
#pragma once

#include <string>
#include <unordered_set>

#include "content/core/result.h"

namespace quarn_ContainerlessUpdate {

inline constexpr const char* kJournalName = "cleanup.journal";
inline constexpr const char* kMarkerName = "cleanup.marker";

class PostWorkJournal {
 public:
  explicit PostWorkJournal(std::string installDirectory);
  ~PostWorkJournal();
  PostWorkJournal(const PostWorkJournal&) = delete;
  PostWorkJournal& operator=(const PostWorkJournal&) = delete;

  // A folder the run is about to create; written at once.
  quarn::Result RecordDirectory(const std::string& path);
  // The file target holds now, before the run changes it (only the first call per target
  // counts).
  quarn::Result RecordOld(const std::string& target);
  // The file at path is what target holds after the commit (the first call per target counts).
  quarn::Result RecordNew(const std::string& target, const std::string& path);
  // Target goes away at the commit.
  quarn::Result RecordRemoval(const std::string& target);
  // The old or the new file of target may be found under temp.
  quarn::Result RecordTemp(const std::string& target, const std::string& temp);
  // Target was finished at once (early cleanup): it cannot be undone and is left alone.
  quarn::Result RecordEarly(const std::string& target);

  // Writes the records still held in memory; with durable they are on the disk on return.
  // Every record is written before the change it protects; durable where that change
  // replaces or deletes an old file.
  quarn::Result Flush(bool durable);
  // The run is over: deletes the journal.
  void Remove();

  bool opened() const { return m_fd >= 0; }
  const std::string& path() const { return m_path; }

 private:
  quarn::Result Append(std::string record, bool writeNow);
  quarn::Result Open();
  quarn::Result WritePending();

  std::string m_installDirectory;
  std::string m_path;
  int m_fd = -1;
  quarn::Result m_broken = quarn::E_SUCCESS;  // a failed write: later records cannot be trusted
  std::string m_pending;
  std::unordered_set<std::string> m_oldRecorded;
  std::unordered_set<std::string> m_newRecorded;
};

// Finishes or undoes the post-work of a run that ended before it (see above), then deletes
// the journal and the marker. E_SUCCESS when there was nothing to do or every target is whole
// again; E_BUSY when a live run holds the journal; E_FAILURE when a file could not be put back
// (logged; the journal is kept when a retry may succeed, so the next start tries again).
quarn::Result RecoverInterruptedPostWork(const std::string& installDirectory);

// Whether a run of this process holds the journal of installDirectory.
bool JournalOpenInThisProcess(const std::string& installDirectory);

}  // namespace quarn_ContainerlessUpdate
