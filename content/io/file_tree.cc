/*
 * Turns operations on paths inside a tree into system calls. FileTree builds the system text with
 * ComposePath, makes the call and converts errno into a Result. ProxyFileTree only prefixes the
 * path and narrows the mode, then hands the call to its inner tree, while the IFileTree defaults
 * are built from a tree's own OpenFile and Stat. List passes an open directory to a FileIterator,
 * which holds one entry at a time under its mutex and looks entries up through a FileTree rooted
 * at the listed folder. Out handles are assigned last, after the checks that can fail.
 */
#include "content/io/file_tree.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "net/base/diag_log.h"

namespace quarn {

QUARN_POOLED_CLASS_IMPL(FileTree, 4)
QUARN_POOLED_CLASS_IMPL(ProxyFileTree, 4)
QUARN_POOLED_CLASS_IMPL(FileIterator, 4)

namespace {

// Holds the message for an errno value during one log call. The strerror_r form used here returns
// a pointer that may be the buffer or a constant string, so text must be read, not buffer. Do not
// copy the struct: text could still point into the old object's buffer.
struct ErrorText {
  explicit ErrorText(int err) : text(strerror_r(err, buffer, sizeof buffer)) {}
  char buffer[64];
  const char* text;
};

void FillInfo(const tzl_stat_t& st, FileInfo* info) {
  *info = FileInfo();
  info->flags = FileInfo::MTIME_VALID | FileInfo::SIZE_VALID;
  info->is_directory = S_ISDIR(st.st_mode) ? 1 : 0;
  // Whole seconds become microseconds: 2 s is stored as 2000000.
  info->mtime = st.st_mtime_s * 1000000;
  info->size = st.st_size;
}

// Maps OpenMode bits to open() flags. The low two bits choose the access: 1 gives O_RDONLY, 2
// O_WRONLY, 3 O_RDWR, and 0 also falls to O_RDONLY, which is what a narrowed proxy request relies
// on. OPEN_WRITE | OPEN_CREATE (6) gives O_WRONLY | O_CREAT. O_TRUNC is not set, so opening an
// existing file for writing keeps its content.
int OpenFlags(uint32_t mode) {
  int flags = O_RDONLY;
  if ((mode & 3) == OPEN_WRITE) flags = O_WRONLY;
  if ((mode & 3) == (OPEN_READ | OPEN_WRITE)) flags = O_RDWR;
  if (mode & OPEN_CREATE) flags |= O_CREAT;
  return flags;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// IFileTree: what trees without their own form of an operation get

Result IFileTree::OpenSubtree(FileTreePtr* out, const quarn::Path& path, uint32_t mode) {
  // Stat comes first so that a view is handed out only for an existing directory. The proxy then
  // holds a counted reference to this tree, so the tree has to be owned by counted handles and not
  // be a plain local object.
  FileInfo info;
  Result r = Stat(&info, path);
  if (r != E_SUCCESS) return r;
  if (!info.is_directory) return E_NOT_DIRECTORY;
  *out = FileTreePtr(new ProxyFileTree(FileTreePtr(this), path, mode));
  return E_SUCCESS;
}

Result IFileTree::OpenFile(FilePtr* out, const char* name, uint32_t mode) {
  return OpenFile(out, quarn::Path(name ? name : ""), mode);
}

Result IFileTree::Stat(FileInfo* info, const quarn::Path& path) {
  FilePtr file;
  Result r = OpenFile(&file, path, OPEN_READ);
  // OpenFile reports a directory through this code, so here it is an answer and not an error. Only
  // is_directory is set, as there is no open file to ask for size or time.
  if (r == E_IS_DIRECTORY) {
    *info = FileInfo();
    info->is_directory = 1;
    return E_SUCCESS;
  }
  if (r != E_SUCCESS) return r;
  r = file->Stat(info);
  file->Close();
  return r;
}

Result IFileTree::ReadFile(const quarn::Path& path, void* buffer, size_t* length) {
  FilePtr file;
  Result r = OpenFile(&file, path, OPEN_READ);
  if (r != E_SUCCESS) {
    TZL_LOG(tzl::DIAG_ERROR, "IFileTree", "error opening file '%s' for reading: %s", path, ResultName(r));
    return r;
  }
  // The result of the read is kept across Close, so the caller sees the read error and the file is
  // closed on both outcomes.
  r = file->Read(buffer, length);
  if (r != E_SUCCESS) TZL_LOG(tzl::DIAG_ERROR, "IFileTree", "error reading file '%s': %s", path, ResultName(r));
  file->Close();
  return r;
}

bool IFileTree::FileSupports(const quarn::Path& path, int feature) {
  FilePtr file;
  // A file that cannot be opened, for whatever reason, supports nothing.
  if (OpenFile(&file, path, OPEN_READ) != E_SUCCESS) return false;
  bool yes = file->Supports(feature);
  file->Close();
  return yes;
}

// ---------------------------------------------------------------------------------------------
// FileTree

Result FileTree::ComposePath(const quarn::Path& path, std::string* text) const {
  // The output text is written only after both checks, so a failed call leaves it unchanged.
  std::string tail;
  if (!path.SystemText(&tail)) return E_INVALID_ARGUMENT;
  // The extra 1 is counted even when no '/' is inserted. With a limit of 260, a root of 20 bytes
  // leaves at most 239 for the path, whether or not the root already ends in '/'.
  if (tail.size() + m_root.size() + 1 > TZL_MAX_PATH) {
    TZL_LOG(tzl::DIAG_ERROR, "File", "path too long on Open()");
    return E_INVALID_ARGUMENT;
  }
  *text = m_root;
  // A path without components names the root itself, so no '/' is added. An empty root gets none
  // either, since "b" must stay relative and not become "/b".
  if (path.NumComponents() > 0) {
    if (!m_root.empty() && m_root.back() != '/') text->push_back('/');
    text->append(tail);
  }
  return E_SUCCESS;
}

// Opens a system text and wraps the descriptor in a File. The text goes to the system, while
// display is the name the File reports.
Result FileTree::OpenPath(FilePtr* out, const std::string& text, const std::string& display, uint32_t mode) {
  const int flags = OpenFlags(mode);
  int fd = tzl_open(text.c_str(), flags, 0666);
  if (fd < 0) {
    // errno is saved at once, because formatting and logging may change it. A file that does not
    // exist is an ordinary answer for callers and is not logged.
    const int err = errno;
    if (err != ENOENT) {
      ErrorText e(err);
      TZL_LOG(tzl::DIAG_ERROR, "File", "Open fail for %s (%x): %s ErrorCode: %d", text, static_cast<unsigned>(flags),
              e.text, err);
    }
    return ResultFromErrno(FileOp::kOpen, err);
  }
  // A directory opens for reading here; it is not a file of this layer.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    // No File owns the descriptor yet, so it must be closed here or it would leak. Opening a
    // directory for writing does not get this far: the system refuses it above.
    close(fd);
    return E_IS_DIRECTORY;
  }
  *out = FilePtr(new File(display, fd));
  return E_SUCCESS;
}

Result FileTree::OpenFile(FilePtr* out, const quarn::Path& path, uint32_t mode) {
  std::string text;
  Result r = ComposePath(path, &text);
  if (r != E_SUCCESS) return r;
  return OpenPath(out, text, path.ToString(), mode);
}

Result FileTree::OpenFile(FilePtr* out, const char* name, uint32_t mode) {
  if (!name) return E_INVALID_ARGUMENT;
  // With a root, the name is parsed as a Path and joined below it. Without one it skips
  // ComposePath, so neither Path parsing nor the length check can refuse it.
  if (!m_root.empty()) return OpenFile(out, quarn::Path(name), mode);
  // Without a root the name is opened as given (it may be any local path).
  return OpenPath(out, name, quarn::Path(name).ToString(), mode);
}

Result FileTree::OpenSubtree(FileTreePtr* out, const quarn::Path& path, uint32_t mode) {
  std::string text;
  if (ComposePath(path, &text) != E_SUCCESS) return E_INVALID_ARGUMENT;
  // OPEN_CREATE alone is refused here, before anything is made on disk.
  if (!(mode & (OPEN_READ | OPEN_WRITE))) return E_INVALID_ARGUMENT;
  if (mode & OPEN_CREATE) {
    if (m_readOnly) {
      TZL_LOG(tzl::DIAG_ERROR, "FileTree", "failed attempt to create a subdirectory '%s' in a read-only file tree '%s'",
              path, m_root);
      return E_ACCESS_DENIED;
    }
    if (tzl_mkdir(text.c_str()) != 0) {
      const int err = errno;
      // An existing entry is accepted unless OPEN_EXCLUSIVE is set. EEXIST does not say what kind
      // of entry is there, so the Stat below still has to reject a plain file.
      if (err != EEXIST) {
        ErrorText e(err);
        TZL_LOG(tzl::DIAG_ERROR, "FileTree", "failed to create subdirectory '%s' of file tree '%s': %s [errno %d]",
                path, m_root, e.text, err);
        return ResultFromErrno(FileOp::kMakeDir, err);
      }
      if (mode & OPEN_EXCLUSIVE) {
        TZL_LOG(tzl::DIAG_ERROR, "FileTree", "exclusive creation of directory '%s' failed for file tree '%s'", path,
                m_root);
        return E_EXISTS;
      }
    }
  }
  FileInfo info;
  Result r = Stat(&info, path);
  if (r != E_SUCCESS) return r;
  if (!info.is_directory) {
    TZL_LOG(tzl::DIAG_ERROR, "FileTree", "subpath '%s' of file tree '%s' is not a directory", path, m_root);
    return E_NOT_DIRECTORY;
  }
  *out = FileTreePtr(new FileTree(text, (mode & OPEN_WRITE) != 0));
  return E_SUCCESS;
}

Result FileTree::Stat(FileInfo* info, const quarn::Path& path) {
  std::string text;
  Result r = ComposePath(path, &text);
  if (r != E_SUCCESS) return r;
  tzl_stat_t st;
  if (tzl_stat(text.c_str(), &st) != 0) {
    const int err = errno;
    // As with opening, a path that does not exist is returned without a log line, so Stat can
    // serve as an existence test.
    if (err != ENOENT) {
      ErrorText e(err);
      TZL_LOG(tzl::DIAG_ERROR, "FileTree", "error accessing file '%s': %s [errno %d]", text, e.text, err);
    }
    return ResultFromErrno(FileOp::kStat, err);
  }
  FillInfo(st, info);
  return E_SUCCESS;
}

Result FileTree::Remove(const quarn::Path& path, int) {
  std::string text;
  Result r = ComposePath(path, &text);
  if (r != E_SUCCESS) return r;
  if (tzl_unlink(text.c_str()) != 0) {
    const int err = errno;
    // An entry that is already gone is reported to the caller but not logged.
    if (err == ENOENT) return E_NOT_FOUND;
    ErrorText e(err);
    TZL_LOG(tzl::DIAG_ERROR, "File", "error deleting file '%s': %s [errno %d]", text, e.text, err);
    return ResultFromErrno(FileOp::kRemove, err);
  }
  return E_SUCCESS;
}

Result FileTree::Rename(const quarn::Path& from, const quarn::Path& to, int) {
  std::string a, b;
  // Both texts are composed before the system is asked, so an invalid target leaves the source
  // where it is. Unlike Remove, a source that does not exist is logged.
  if (ComposePath(from, &a) != E_SUCCESS || ComposePath(to, &b) != E_SUCCESS) return E_INVALID_ARGUMENT;
  if (tzl_rename(a.c_str(), b.c_str()) != 0) {
    const int err = errno;
    ErrorText e(err);
    TZL_LOG(tzl::DIAG_ERROR, "File", "failed to rename file '%s' to '%s': %s [errno %d]", a, b, e.text, err);
    return ResultFromErrno(FileOp::kRename, err);
  }
  return E_SUCCESS;
}

Result FileTree::List(FileIteratorPtr* out, const quarn::Path& path) {
  std::string text;
  Result r = ComposePath(path, &text);
  if (r != E_SUCCESS) return r;
  // An empty text means the current directory, but opendir needs a name for it. The iterator still
  // gets the empty text as its root, so its entries compose to plain relative names that match
  // ".".
  tzl_DIR* dir = tzl_opendir(text.empty() ? "." : text.c_str());
  if (!dir) {
    const int err = errno;
    ErrorText e(err);
    TZL_LOG(tzl::DIAG_ERROR, "File", "error listing directory '%s': %s [errno %d]", text, e.text, err);
    return ResultFromErrno(FileOp::kList, err);
  }
  // The iterator keeps a tree of its own over the listed folder, so it never depends on the
  // lifetime of a tree held by value.
  auto* it = new FileIterator(tzl::RefPtr<FileTree>(new FileTree(text, !m_readOnly)), dir);
  // The handle takes ownership before the first read. The result of Next is not returned: a
  // failure there sticks in the iterator, and the caller finds it through AtEnd and Error.
  FileIteratorPtr handle(it);
  it->Next();
  *out = handle;
  return E_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// ProxyFileTree

Result ProxyFileTree::OpenSubtree(FileTreePtr* out, const quarn::Path& path, uint32_t mode) {
  // The mask can only take bits away: mode 7 through mask 1 becomes 1, so nothing is created. If
  // no access bit is left, as with mode 2 through mask 1, an inner FileTree refuses the call.
  return m_inner->OpenSubtree(out, Inner(path), mode & m_mask);
}

Result ProxyFileTree::OpenFile(FilePtr* out, const char* name, uint32_t mode) {
  // A null name is passed on as empty text, where FileTree returns E_INVALID_ARGUMENT.
  return m_inner->OpenFile(out, quarn::Path::JoinText(m_prefix, name ? name : ""), mode & m_mask);
}

Result ProxyFileTree::OpenFile(FilePtr* out, const quarn::Path& path, uint32_t mode) {
  // For files, mode 2 through mask 1 leaves 0, which OpenFlags turns into a read-only open.
  return m_inner->OpenFile(out, Inner(path), mode & m_mask);
}

Result ProxyFileTree::List(FileIteratorPtr* out, const quarn::Path& path) { return m_inner->List(out, Inner(path)); }

Result ProxyFileTree::Stat(FileInfo* info, const quarn::Path& path) { return m_inner->Stat(info, Inner(path)); }

Result ProxyFileTree::Remove(const quarn::Path& path, int flags) {
  // The mask is tested before the inner tree is called, so a read-only view refuses even for a
  // path that does not exist.
  if (!(m_mask & OPEN_WRITE)) return E_ACCESS_DENIED;
  return m_inner->Remove(Inner(path), flags);
}

Result ProxyFileTree::UnsupportedWrite(const quarn::Path& path, int flags) {
  if (!(m_mask & OPEN_WRITE)) return E_ACCESS_DENIED;
  return m_inner->UnsupportedWrite(Inner(path), flags);
}

Result ProxyFileTree::Rename(const quarn::Path& from, const quarn::Path& to, int flags) {
  if (!(m_mask & OPEN_WRITE)) return E_ACCESS_DENIED;
  return m_inner->Rename(Inner(from), Inner(to), flags);
}

Result ProxyFileTree::ReadFile(const quarn::Path& path, void* buffer, size_t* length) {
  // Forwarding, instead of using the IFileTree default, lets an inner tree with its own way of
  // reading use it. Log lines then show the path with the prefix.
  return m_inner->ReadFile(Inner(path), buffer, length);
}

bool ProxyFileTree::FileSupports(const quarn::Path& path, int feature) {
  return m_inner->FileSupports(Inner(path), feature);
}

// ---------------------------------------------------------------------------------------------
// FileIterator

FileIterator::~FileIterator() {
  if (m_dir) tzl_closedir(m_dir);
}

bool FileIterator::AtEnd() {
  std::lock_guard<std::mutex> lock(m_mutex);
  // A failure also counts as the end, so a loop on AtEnd stops. Afterwards Error tells a complete
  // listing from one cut short.
  return m_end || m_error != E_SUCCESS;
}

Result FileIterator::Error() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_error;
}

Result FileIterator::Next() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return NextLocked();
}

// The caller must hold m_mutex, which is not recursive: calling the public Next from a locked
// method would deadlock.
Result FileIterator::NextLocked() {
  if (m_error != E_SUCCESS) return m_error;
  if (m_end) return E_SUCCESS;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It must
  // be cleared first, or an old value would turn a normal end into an error.
  errno = 0;
  tzl_dirent* e = tzl_readdir(m_dir);
  if (e) {
    // The entry is copied because the next readdir may overwrite the one it returned.
    m_entry = *e;
    return E_SUCCESS;
  }
  if (errno == 0) {
    m_end = true;
    return E_SUCCESS;
  }
  const int err = errno;
  ErrorText t(err);
  TZL_LOG(tzl::DIAG_ERROR, "File", "error iterating directory: %s [errno %d]", t.text, err);
  m_error = E_IO_ERROR;
  return m_error;
}

Result FileIterator::Name(quarn::Path* name) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_error != E_SUCCESS) return m_error;
  if (m_end) return E_END;
  const size_t length = strlen(m_entry.d_name);
  // This failure does not stick. The iterator stays usable and Next moves past the long name.
  if (length > quarn::Path::MAX_LENGTH) return E_INSUFFICIENT_CAPACITY;
  name->SetSingle(m_entry.d_name, length, quarn::Path::SEP_NONE);
  return E_SUCCESS;
}

bool FileIterator::IsDirectory() {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_error != E_SUCCESS || m_end) return false;
  // Types 4 and 8 are answered from the entry, 4 being a directory. Any other value needs a stat,
  // whose answer is written back as 4 or 8 so the next call is answered from the entry.
  if (m_entry.d_type == 4 || m_entry.d_type == 8) return m_entry.d_type == 4;
  FileInfo info;
  Result r = StatEntry(&info);
  if (r != E_SUCCESS) {
    // A false here may mean failure rather than "not a directory". The error sticks and ends the
    // iteration, so callers that care must check Error.
    m_error = r;
    return false;
  }
  m_entry.d_type = info.is_directory ? 4 : 8;
  return info.is_directory;
}

Result FileIterator::Stat(FileInfo* info) {
  std::lock_guard<std::mutex> lock(m_mutex);
  if (m_error != E_SUCCESS) return m_error;
  if (m_end) return E_END;
  Result r = StatEntry(info);
  if (r != E_SUCCESS) {
    m_error = r;
    return r;
  }
  // Only a type of 0 is filled in; a value that came with the entry is kept.
  if (m_entry.d_type == 0) m_entry.d_type = info->is_directory ? 4 : 8;
  return E_SUCCESS;
}

// The caller must hold m_mutex and have a current entry. m_tree's root is the listed folder, so
// the bare name is enough to build the text. An entry deleted since it was read gives the ENOENT
// result without a log line, and both callers then store it in m_error.
Result FileIterator::StatEntry(FileInfo* info) {
  // The entry's name is taken as it is: one component, not parsed.
  quarn::Path name;
  const size_t length = strlen(m_entry.d_name);
  if (length > quarn::Path::MAX_LENGTH) return E_INVALID_ARGUMENT;
  name.SetSingle(m_entry.d_name, length, quarn::Path::SEP_NONE);
  std::string text;
  if (m_tree->ComposePath(name, &text) != E_SUCCESS) return E_INVALID_ARGUMENT;
  tzl_stat_t st;
  if (tzl_stat(text.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      ErrorText e(err);
      TZL_LOG(tzl::DIAG_ERROR, "File", "error accessing file '%s' while iterating directory: %s [errno %d]", text,
              e.text, err);
    }
    return ResultFromErrno(FileOp::kStat, err);
  }
  FillInfo(st, info);
  return E_SUCCESS;
}

}  // namespace quarn
