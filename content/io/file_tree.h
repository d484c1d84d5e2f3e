// Directory trees of the content library's file layer: the counted interface quarn::IFileTree
// handing out files, sub-trees and directory iterators; quarn::FileTree over a real directory
// and quarn::ProxyFileTree, a view of another tree below a path prefix. Paths inside a tree are
// quarn::Path values; the text given to the system is the tree's root, '/', and the path's
// component bytes as they are.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "content/core/path.h"
#include "content/core/result.h"
#include "content/io/file.h"
#include "content/util/freelist.h"
#include "net/base/file_functions.h"
#include "net/base/util.h"

namespace quarn {

enum OpenMode : uint32_t {
  OPEN_READ = 1,
  OPEN_WRITE = 2,
  OPEN_CREATE = 4,     // create when missing
  OPEN_EXCLUSIVE = 8,  // OpenSubtree only: the directory must not exist yet
};

class IFileIterator : public tzl::RefCountBase<IFileIterator> {
 public:
  virtual bool AtEnd() = 0;
  // The current entry's name as a one-component path.
  virtual Result Name(quarn::Path* name) = 0;
  virtual bool IsDirectory() = 0;
  virtual bool IsLink() = 0;
  virtual bool Matches(int filter) = 0;
  virtual Result Stat(FileInfo* info) = 0;
  // The first failure; it sticks.
  virtual Result Error() = 0;
  virtual Result Next() = 0;
};

class IFileTree;
using FileTreePtr = tzl::RefPtr<IFileTree>;
using FileIteratorPtr = tzl::RefPtr<IFileIterator>;

// Out handles: on success the handle's old object is released and the new one stored; on
// failure the handle is left as it was.
class IFileTree : public tzl::RefCountBase<IFileTree> {
 public:
  virtual bool IsWritable() = 0;
  // A view of the directory at path (a ProxyFileTree unless the tree has its own).
  virtual Result OpenSubtree(FileTreePtr* out, const quarn::Path& path, uint32_t mode);
  virtual Result OpenFile(FilePtr* out, const char* name, uint32_t mode);
  virtual Result OpenFile(FilePtr* out, const quarn::Path& path, uint32_t mode) = 0;
  virtual Result List(FileIteratorPtr* out, const quarn::Path& path) = 0;
  virtual Result Stat(FileInfo* info, const quarn::Path& path);
  virtual Result Remove(const quarn::Path& path, int flags) = 0;
  virtual Result UnsupportedWrite(const quarn::Path& path, int flags) = 0;
  virtual Result Rename(const quarn::Path& from, const quarn::Path& to, int flags) = 0;
  // Opens for reading and reads at most *length bytes in one read.
  virtual Result ReadFile(const quarn::Path& path, void* buffer, size_t* length);
  virtual bool FileSupports(const quarn::Path& path, int feature);
  virtual std::string Name() { return std::string(); }
};

class FileTree : public IFileTree {
  QUARN_POOLED_CLASS(FileTree);

 public:
  // A tree built from a root text alone is read-only; none gives an empty root, under which
  // names are opened as they are given.
  explicit FileTree(const char* root) : m_root(root ? root : ""), m_readOnly(true) {}
  FileTree(std::string root, bool writable) : m_root(std::move(root)), m_readOnly(!writable) {}

  using IFileTree::OpenFile;
  bool IsWritable() override { return !m_readOnly; }
  Result OpenSubtree(FileTreePtr* out, const quarn::Path& path, uint32_t mode) override;
  Result OpenFile(FilePtr* out, const char* name, uint32_t mode) override;
  Result OpenFile(FilePtr* out, const quarn::Path& path, uint32_t mode) override;
  Result List(FileIteratorPtr* out, const quarn::Path& path) override;
  Result Stat(FileInfo* info, const quarn::Path& path) override;
  Result Remove(const quarn::Path& path, int flags) override;
  Result UnsupportedWrite(const quarn::Path&, int) override { return E_UNSUPPORTED_QUERY_TYPE; }
  Result Rename(const quarn::Path& from, const quarn::Path& to, int flags) override;

  // The system text of path below the root; E_INVALID_ARGUMENT for an invalid path, a name
  // that cannot stand in a file name, or a text longer than the path limit (logged).
  Result ComposePath(const quarn::Path& path, std::string* text) const;
  const std::string& root() const { return m_root; }

 private:
  Result OpenPath(FilePtr* out, const std::string& text, const std::string& display, uint32_t mode);

  std::string m_root;
  bool m_readOnly;
};

// A view of another tree below a prefix. Opening narrows the mode to the mask (a request to
// write through a view without OPEN_WRITE opens for reading); removing and renaming need
// OPEN_WRITE in the mask. Not a boundary against ".." components.
class ProxyFileTree : public IFileTree {
  QUARN_POOLED_CLASS(ProxyFileTree);

 public:
  ProxyFileTree(FileTreePtr inner, quarn::Path prefix, uint32_t mask)
      : m_inner(std::move(inner)), m_prefix(std::move(prefix)), m_mask(mask) {}

  using IFileTree::OpenFile;
  bool IsWritable() override { return m_mask & OPEN_WRITE; }
  Result OpenSubtree(FileTreePtr* out, const quarn::Path& path, uint32_t mode) override;
  Result OpenFile(FilePtr* out, const char* name, uint32_t mode) override;
  Result OpenFile(FilePtr* out, const quarn::Path& path, uint32_t mode) override;
  Result List(FileIteratorPtr* out, const quarn::Path& path) override;
  Result Stat(FileInfo* info, const quarn::Path& path) override;
  Result Remove(const quarn::Path& path, int flags) override;
  Result UnsupportedWrite(const quarn::Path& path, int flags) override;
  Result Rename(const quarn::Path& from, const quarn::Path& to, int flags) override;
  Result ReadFile(const quarn::Path& path, void* buffer, size_t* length) override;
  bool FileSupports(const quarn::Path& path, int feature) override;
  std::string Name() override { return m_inner->Name(); }

 private:
  quarn::Path Inner(const quarn::Path& path) const { return quarn::Path::Join(m_prefix, path); }

  FileTreePtr m_inner;
  quarn::Path m_prefix;
  uint32_t m_mask;
};

// Iterates one directory of a FileTree; the first entry is read at creation. Ends in the end
// state or the failed state, both final. Operations are serialised by its own mutex.
class FileIterator : public IFileIterator {
  QUARN_POOLED_CLASS(FileIterator);

 public:
  FileIterator(tzl::RefPtr<FileTree> tree, tzl_DIR* dir) : m_tree(std::move(tree)), m_dir(dir) {}
  ~FileIterator() override;

  bool AtEnd() override;
  Result Name(quarn::Path* name) override;
  bool IsDirectory() override;
  bool IsLink() override { return false; }
  bool Matches(int) override { return true; }
  Result Stat(FileInfo* info) override;
  Result Error() override;
  Result Next() override;

 private:
  Result NextLocked();
  Result StatEntry(FileInfo* info);

  std::mutex m_mutex;
  tzl::RefPtr<FileTree> m_tree;
  tzl_DIR* m_dir;
  bool m_end = false;
  tzl_dirent m_entry{};
  Result m_error = E_SUCCESS;
};

}  // namespace quarn
