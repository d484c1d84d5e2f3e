/*
 * Keeps a record of file changes and, after an interrupted run, uses it to bring each recorded
 * target to its old or its new file. Record calls add escaped, tab-separated lines to a buffer,
 * and Flush must come before the change they describe. The first record creates and locks the
 * journal, after settling one left behind. Recovery parses the lines, takes the direction from the
 * marker, settles the targets one by one and then deletes journal and marker. A process-wide set
 * under a mutex keeps recovery off journals that this process has open.
 */
#include "content/update/journal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "content/io/write_all.h"
#include "content/update/file_ops.h"
#include "content/update/temp_names.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn_ContainerlessUpdate {

using quarn::Result;

namespace {

constexpr const char* kHeader = "post-work journal 1\n";
constexpr size_t kPendingLimit = 64 * 1024;

// Journals open in this process (a sweep of the same folder must leave them alone).
std::mutex g_openMutex;
// Callers hold g_openMutex. The set is never destroyed, so a journal object that goes away while
// the process exits can still use it.
std::set<std::string>& OpenJournals() {
  static auto* open = new std::set<std::string>;
  return *open;
}

// The tab comes before the field, so a record is its letter followed by its fields. With tabs and
// newlines escaped, a raw one can only be a separator.
void AppendEscaped(std::string& out, const std::string& field) {
  out.push_back('\t');
  for (char c : field) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
}

std::vector<std::string> SplitFields(const std::string& line) {
  std::vector<std::string> fields(1);
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char n = line[++i];
      fields.back().push_back(n == 't' ? '\t' : n == 'n' ? '\n' : n);
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

std::string IdText(const std::optional<FileId>& id) { return id ? id->ToText() : "-"; }

std::string JoinPath(const std::string& directory, const char* name) {
  return directory.empty() || directory.back() == '/' ? directory + name : directory + "/" + name;
}

}  // namespace

PostWorkJournal::PostWorkJournal(std::string installDirectory)
    : m_installDirectory(std::move(installDirectory)), m_path(JoinPath(m_installDirectory, kJournalName)) {}

PostWorkJournal::~PostWorkJournal() {
  // The file stays on the disk unless Remove ran first, so a run that ends early leaves its
  // records to the recovery.
  if (m_fd < 0) return;
  WritePending();
  close(m_fd);
  std::lock_guard<std::mutex> lock(g_openMutex);
  OpenJournals().erase(m_path);
}

Result PostWorkJournal::Open() {
  if (m_fd >= 0) return quarn::E_SUCCESS;
  if (m_broken != quarn::E_SUCCESS) return m_broken;
  int fd = -1;
  Result settled = quarn::E_BUSY;
  // Two tries: when the name is taken, the first settles the old journal and the second creates a
  // new one. If the recovery keeps the old journal, the second try meets it again and that failure
  // is returned.
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = tzl_open(m_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND, 0644);
    if (fd >= 0) break;
    if (errno != EEXIST) {
      TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't create the journal - %s", m_path);
      return quarn::ResultFromErrno(quarn::FileOp::kOpen, errno);
    }
    // The journal of an earlier run that did not finish: that run is settled first, and a
    // new run starts only over a settled folder.
    settled = RecoverInterruptedPostWork(m_installDirectory);
    if (settled == quarn::E_BUSY) return settled;
  }
  if (fd < 0) return settled == quarn::E_SUCCESS ? quarn::E_BUSY : settled;
  // Between the creation and this lock another process may have taken the file for a recovery; the
  // run then backs off and leaves the file to it.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return quarn::E_BUSY;
  }
  if (int err = quarn::WriteAll(fd, kHeader, strlen(kHeader))) {
    close(fd);
    tzl_unlink(m_path.c_str());
    return quarn::ResultFromErrno(quarn::FileOp::kWrite, err);
  }
  SyncDirectory(m_installDirectory);
  m_fd = fd;
  std::lock_guard<std::mutex> lock(g_openMutex);
  OpenJournals().insert(m_path);
  return quarn::E_SUCCESS;
}

Result PostWorkJournal::WritePending() {
  if (m_pending.empty()) return quarn::E_SUCCESS;
  if (m_broken != quarn::E_SUCCESS) return m_broken;
  if (Result r = Open()) return r;
  if (int err = quarn::WriteAll(m_fd, m_pending.data(), m_pending.size())) {
    TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't write the journal - %s", m_path);
    // Part of a record may have reached the file, and a later one would be glued to it, so the
    // error sticks and stops further writes.
    m_broken = quarn::ResultFromErrno(quarn::FileOp::kWrite, err);
    return m_broken;
  }
  m_pending.clear();
  return quarn::E_SUCCESS;
}

// Opens the journal on the first record. Records keep their order: writeNow or a full buffer sends
// out everything pending, not just this one.
Result PostWorkJournal::Append(std::string record, bool writeNow) {
  if (m_broken != quarn::E_SUCCESS) return m_broken;
  if (Result r = Open()) return r;
  record.push_back('\n');
  m_pending += record;
  if (writeNow || m_pending.size() >= kPendingLimit) return WritePending();
  return quarn::E_SUCCESS;
}

Result PostWorkJournal::RecordDirectory(const std::string& path) {
  std::string r = "D";
  AppendEscaped(r, path);
  return Append(std::move(r), true);
}

Result PostWorkJournal::RecordOld(const std::string& target) {
  // Opening settles an earlier run's journal first, which may change what target holds.
  if (Result r = Open()) return r;
  if (!m_oldRecorded.insert(target).second) return quarn::E_SUCCESS;
  std::string r = "O";
  AppendEscaped(r, target);
  AppendEscaped(r, IdText(IdentifyFile(target)));
  return Append(std::move(r), false);
}

Result PostWorkJournal::RecordNew(const std::string& target, const std::string& path) {
  if (Result r = Open()) return r;
  if (!m_newRecorded.insert(target).second) return quarn::E_SUCCESS;
  // The identity includes size and modification time, so the file must be completely written
  // before this call; after a later write the recovery would no longer recognise it.
  std::optional<FileId> id = IdentifyFile(path);
  if (!id) {
    TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't read the status of the new file - %s", path);
    return quarn::E_IO_ERROR;
  }
  std::string r = "N";
  AppendEscaped(r, target);
  AppendEscaped(r, id->ToText());
  return Append(std::move(r), false);
}

Result PostWorkJournal::RecordRemoval(const std::string& target) {
  // Shares its set with RecordNew: whichever of the two comes first for a target decides.
  if (!m_newRecorded.insert(target).second) return quarn::E_SUCCESS;
  std::string r = "N";
  AppendEscaped(r, target);
  AppendEscaped(r, "-");
  return Append(std::move(r), false);
}

Result PostWorkJournal::RecordTemp(const std::string& target, const std::string& temp) {
  std::string r = "T";
  AppendEscaped(r, target);
  AppendEscaped(r, temp);
  return Append(std::move(r), false);
}

Result PostWorkJournal::RecordEarly(const std::string& target) {
  std::string r = "X";
  AppendEscaped(r, target);
  return Append(std::move(r), false);
}

Result PostWorkJournal::Flush(bool durable) {
  if (Result r = WritePending()) return r;
  // After a failed flush the kernel may drop the data and report success next time, so the error
  // is kept.
  if (durable && m_fd >= 0 && fdatasync(m_fd) != 0) {
    m_broken = quarn::ResultFromErrno(quarn::FileOp::kWrite, errno);
    return m_broken;
  }
  return quarn::E_SUCCESS;
}

void PostWorkJournal::Remove() {
  m_pending.clear();
  if (m_fd < 0) return;
  // The name goes before close releases the lock. The other way round, another process could lock
  // the finished journal and start a recovery from it.
  if (tzl_unlink(m_path.c_str()) != 0) {
    // An empty journal asks nothing of a recovery either.
    TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't delete the file - %s", m_path);
    if (ftruncate(m_fd, 0) == 0) fdatasync(m_fd);
  }
  SyncDirectory(m_installDirectory);
  close(m_fd);
  m_fd = -1;
  m_oldRecorded.clear();
  m_newRecorded.clear();
  std::lock_guard<std::mutex> lock(g_openMutex);
  OpenJournals().erase(m_path);
}

namespace {

// What the journal says about one target.
struct TargetFacts {
  bool haveOld = false;
  std::optional<FileId> oldFile;
  bool haveNew = false;
  std::optional<FileId> newFile;
  std::vector<std::string> temps;
  bool early = false;
};

struct JournalContent {
  std::vector<std::string> order;  // targets in the order of their first record
  std::map<std::string, TargetFacts> targets;
  std::vector<std::string> directories;
};

bool Parse(const std::string& text, JournalContent* out) {
  if (text.empty()) return true;  // ended before its header
  if (text.compare(0, strlen(kHeader), kHeader) != 0) return false;
  size_t pos = strlen(kHeader);
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;  // a record cut short by the end of the run
    std::vector<std::string> f = SplitFields(text.substr(pos, end - pos));
    pos = end + 1;
    if (f.size() < 2) continue;
    if (f[0] == "D") {
      out->directories.push_back(f[1]);
      continue;
    }
    auto [it, inserted] = out->targets.try_emplace(f[1]);
    if (inserted) out->order.push_back(f[1]);
    TargetFacts& t = it->second;
    // The first O and the first N record of a target win, while T records pile up, since its files
    // may have had several temp names.
    if (f[0] == "O" && f.size() == 3 && !t.haveOld) {
      t.haveOld = true;
      t.oldFile = FileId::FromText(f[2]);
    } else if (f[0] == "N" && f.size() == 3 && !t.haveNew) {
      t.haveNew = true;
      t.newFile = FileId::FromText(f[2]);
    } else if (f[0] == "T" && f.size() == 3) {
      t.temps.push_back(f[2]);
    } else if (f[0] == "X") {
      t.early = true;
    }
  }
  return true;
}

// kRetry keeps the journal for another attempt. kLost means that the wanted file is under none of
// its recorded names, so trying again would not help.
enum class Outcome { kWhole, kRetry, kLost };

// Puts the wanted file of one target in place and removes the displaced copies.
Outcome Settle(const std::string& target, const TargetFacts& t, bool forward) {
  // Example: the target holds file 7 (new) and its temp holds file 5 (old). Going back wants 5 and
  // renames the temp over the target. Going forward wants 7, finds it in place and deletes the
  // temp. A target without an N record wants its old file even when going forward.
  const std::optional<FileId>& want = forward && t.haveNew ? t.newFile : t.oldFile;
  auto ours = [&](const std::optional<FileId>& id) {
    return id && ((t.oldFile && *id == *t.oldFile) || (t.newFile && *id == *t.newFile));
  };
  const std::optional<FileId> current = IdentifyFile(target);
  if (!want) {
    if (ours(current) && tzl_unlink(target.c_str()) != 0) {
      TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't delete the file - %s", target);
      return Outcome::kRetry;
    }
  } else if (current != want) {
    const std::string* found = nullptr;
    for (const std::string& temp : t.temps) {
      if (IdentifyFile(temp) == want) {
        found = &temp;
        break;
      }
    }
    if (!found) {
      TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Couldn't restore the file - %s", target);
      return Outcome::kLost;
    }
    if (tzl_rename(found->c_str(), target.c_str()) != 0) {
      TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Rollback: Couldn't rename %s > %s", *found, target);
      return Outcome::kRetry;
    }
  }
  for (const std::string& temp : t.temps) {
    // Reached only once the target is right, so a failed attempt keeps its copies. The identity
    // check spares a foreign file that took the temp name.
    if (temp != target && ours(IdentifyFile(temp))) tzl_unlink(temp.c_str());
  }
  return Outcome::kWhole;
}

// Removes a folder the run created, with the temp files the run left in it (the files the
// journal did not get to name); a folder that holds anything else stays.
void RemoveCreatedFolder(const std::string& path) {
  if (tzl_DIR* dir = tzl_opendir(path.c_str())) {
    while (tzl_dirent* e = tzl_readdir(dir)) {
      const std::string entry = path + "/" + e->d_name;
      struct stat st;
      if (e->d_type == 4 || lstat(entry.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (IsLeftoverTempName(entry) || IsLeftoverSwapName(entry)) tzl_unlink(entry.c_str());
    }
    tzl_closedir(dir);
  }
  tzl_rmdir(path.c_str());
}

}  // namespace

bool JournalOpenInThisProcess(const std::string& installDirectory) {
  std::lock_guard<std::mutex> lock(g_openMutex);
  return OpenJournals().count(JoinPath(installDirectory, kJournalName)) != 0;
}

Result RecoverInterruptedPostWork(const std::string& installDirectory) {
  const std::string journalPath = JoinPath(installDirectory, kJournalName);
  const std::string markerPath = JoinPath(installDirectory, kMarkerName);
  {
    std::lock_guard<std::mutex> lock(g_openMutex);
    if (OpenJournals().count(journalPath)) return quarn::E_BUSY;
  }
  int fd = tzl_open(journalPath.c_str(), O_RDWR, 0);
  if (fd < 0) {
    // No journal: a marker alone belongs to a run that had finished its work.
    tzl_unlink(markerPath.c_str());
    return quarn::E_SUCCESS;
  }
  // The kernel drops the lock of a dead process, so a run that was killed does not block its own
  // recovery.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return quarn::E_BUSY;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    long long n = quarn::ReadFull(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  JournalContent journal;
  if (!Parse(text, &journal)) {
    TZL_LOG(tzl::DIAG_WARNING, "ContainerlessUpdate", "Unknown journal removed - %s", journalPath);
  }
  // Only this exact marker text means forward; a missing or cut-short marker means undo.
  const bool forward = ReadWholeFile(markerPath).value_or("") == "Cleanup";
  if (!journal.order.empty() || !journal.directories.empty()) {
    TZL_LOG(tzl::DIAG_INFO, "ContainerlessUpdate", "Finishing the interrupted post-work: %s",
            forward ? "Cleanup" : "Rollback");
  }
  bool retry = false, lost = false;
  for (const std::string& target : journal.order) {
    const TargetFacts& t = journal.targets[target];
    // Without an O record the old state is unknown, so the target is left alone.
    if (t.early || !t.haveOld) continue;
    switch (Settle(target, t, forward)) {
      case Outcome::kWhole:
        break;
      case Outcome::kRetry:
        retry = true;
        break;
      case Outcome::kLost:
        lost = true;
        break;
    }
  }
  // The last folder created goes first, so "a/b" is gone before "a" is tried. With a retry pending
  // the folders stay, since RemoveCreatedFolder could delete a temp file that the retry needs.
  if (!forward && !retry) {
    for (auto it = journal.directories.rbegin(); it != journal.directories.rend(); ++it) RemoveCreatedFolder(*it);
  }
  if (retry) {
    TZL_LOG(tzl::DIAG_ERROR, "ContainerlessUpdate", "Critical error happened while reverting, need to run 'Repair'");
    // The marker stays with the journal, so the next attempt goes the same way.
    close(fd);
    return quarn::E_FAILURE;
  }
  // The settled files must be durable before the journal goes, or a power loss could drop a rename
  // with nothing left to repeat it.
  SyncFileSystem(installDirectory);
  // Journal first: a marker alone is just deleted next time, while a journal alone would undo a
  // commit whose old files are already deleted.
  tzl_unlink(journalPath.c_str());
  tzl_unlink(markerPath.c_str());
  SyncDirectory(installDirectory);
  close(fd);
  // After a loss the journal is gone as well, so the failure is reported once and Open can start
  // afresh on its second try.
  return lost ? quarn::E_FAILURE : quarn::E_SUCCESS;
}

}  // namespace quarn_ContainerlessUpdate
