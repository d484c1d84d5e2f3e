/*
 * Deletes entries by name in a depth-first walk and finds out by experiment whether two spellings
 * of a name reach one file. SweepLeftovers first has the journal settle an interrupted run,
 * because the walk would otherwise delete temp files that run still needs, and only then calls
 * Sweep. The probe stands apart and shares its answer through one atomic.
 */
#include "content/update/sweep.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "content/core/result.h"
#include "content/update/journal.h"
#include "content/update/temp_names.h"
#include "net/base/diag_log.h"
#include "net/base/file_functions.h"

namespace quarn_ContainerlessUpdate {

namespace {

constexpr const char* kChannel = "ContainerlessUpdate";

// A file the sweep deletes when the folder is not removed whole.
bool IsLeftoverFile(const std::string& path) {
  // Cutting the last ".temp" (5 characters) exposes the inner temp name: ".c.bin.3.4.temp.temp"
  // becomes ".c.bin.3.4.temp", whose pid 4 can then be compared with this process's.
  if (IsLeftoverSwapName(path)) return !IsOwnTempName(path.substr(0, path.size() - 5));
  return IsLeftoverTempName(path) && !IsOwnTempName(path);
}

void Sweep(const std::string& directory, bool removeAll) {
  tzl_DIR* dir = tzl_opendir(directory.c_str());
  if (!dir) return;
  while (tzl_dirent* entry = tzl_readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = directory + (directory.back() == '/' ? "" : "/") + name;
    struct stat st;
    // lstat reports a link to a folder as a link, so it goes to the unlink branch; stat would send
    // the walk outside the tree.
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Once true, this holds for the whole subtree, where names no longer matter. An ordinary
      // folder is still searched but stays, even if it ends up empty.
      const bool all =
          removeAll || name.find(".incomp") != std::string::npos || (IsLeftoverTempName(path) && !IsOwnTempName(path));
      Sweep(path, all);
      if (all) tzl_rmdir(path.c_str());
    } else if (removeAll || IsLeftoverFile(path)) {
      tzl_unlink(path.c_str());
    }
  }
  tzl_closedir(dir);
}

// -1 unknown, 0 case-insensitive, 1 case-sensitive.
std::atomic<int> g_caseSensitive{-1};

}  // namespace

void SweepLeftovers(const std::string& directory, bool removeAll) {
  if (directory.empty()) return;
  if (!removeAll) {
    quarn::Result r = RecoverInterruptedPostWork(directory);
    // A live run of this process is fine (its own temp names are kept); another's is not.
    if (r == quarn::E_BUSY && !JournalOpenInThisProcess(directory)) {
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "Another update is running; nothing is swept - %s", directory);
      return;
    }
    if (r == quarn::E_FAILURE) {
      TZL_LOG(tzl::DIAG_WARNING, kChannel, "The interrupted run could not be settled; nothing is swept - %s",
              directory);
      return;
    }
  }
  Sweep(directory, removeAll);
}

bool ProbeCaseSensitivity(const std::string& installDirectory) {
  int known = g_caseSensitive.load();
  // The answer is not kept per folder: the first completed probe also decides for folders on other
  // file systems.
  if (known >= 0) return known == 1;
  const std::string upper = installDirectory + "/FSCHECK.temp";
  const std::string lower = installDirectory + "/fscheck.temp";
  int fd = tzl_open(upper.c_str(), O_WRONLY | O_CREAT, 0666);
  if (fd < 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't create the file system check file - %s", upper);
    return false;
  }
  struct stat created;
  const bool haveCreated = fstat(fd, &created) == 0;
  close(fd);
  bool sensitive = true;
  fd = tzl_open(lower.c_str(), O_RDONLY, 0);
  if (fd >= 0) {
    // Only the file just created counts: a file of that name of its own means nothing.
    struct stat opened;
    // Equal device and inode numbers prove that both spellings opened the same file.
    sensitive =
        !(haveCreated && fstat(fd, &opened) == 0 && opened.st_dev == created.st_dev && opened.st_ino == created.st_ino);
    close(fd);
  }
  if (tzl_unlink(upper.c_str()) != 0) {
    TZL_LOG(tzl::DIAG_ERROR, kChannel, "Couldn't delete the file system check file - %s", upper);
  }
  g_caseSensitive.store(sensitive ? 1 : 0);
  return sensitive;
}

void ResetCaseSensitivityForTesting() { g_caseSensitive.store(-1); }

}  // namespace quarn_ContainerlessUpdate
