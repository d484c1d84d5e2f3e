/*
 * Keeps a tree of keys with typed values in one file per hive, with no cache between calls: an
 * operation parses the whole file into a sorted map and works on that copy. Lookups go through
 * Read, which takes no lock and depends on WriteStore replacing the file by rename. Changes go
 * through Modify, which locks the hive before loading, runs a lambda on the map and rewrites the
 * file only when the lambda returns 0 and reports a change. Map keys are lower-cased normalized
 * paths, so a raw path has to pass NormalizeKey before it is looked up. The text helpers sit on
 * top of SetValue and QueryValue and convert between UTF-8 and UTF-16LE.
 */
#include "platform/registry_store/registry_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>

#include "platform/fault/fault_injection.h"
#include "platform/known_folders.h"
#include "platform/win32_error.h"

namespace platform::registry {

namespace {

// File layout (little-endian): "TSLNREG1", u32 key count; per key: u32 name length, name bytes,
// u32 value count; per value: u32 name length, name, u32 type, u32 size, data. Keys are stored
// by their full path; a key's parents are stored as keys of their own.
constexpr char kMagic[8] = {'T', 'S', 'L', 'N', 'R', 'E', 'G', '1'};
// In bytes, and enforced both by SetValue and by Parse: lowering it would make stores that already
// hold longer names fail to load.
constexpr uint32_t kMaxName = 16383;

// Folds A-Z only, so the result does not depend on the locale and multi-byte UTF-8 characters pass
// through unchanged. The length stays the same, which ListSubkeys needs when it cuts an original
// name at an offset measured on lower-case text.
std::string Lower(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The name keeps the spelling of the first write, while lookups use the lower-case map key. The
// data is raw bytes; the type is stored beside it and not applied to it here.
struct Value {
  std::string name;
  uint32_t type = 0;
  std::string data;
};

// A key has no links to its parent or children. The tree exists only in the path prefixes, which
// is why DeleteKey and ListSubkeys scan the whole store.
struct Key {
  std::string name;                     // full path as first written
  std::map<std::string, Value> values;  // by lower-case name
};

using Store = std::map<std::string, Key>;  // by lower-case full path

// "a\\b/c\\" -> "a\\b\\c"; empty parts dropped. False for a path with an empty result when a
// key is required, or parts that are too long.
bool NormalizeKey(const std::string& key, std::string* out) {
  out->clear();
  std::string part;
  // Runs at each separator and once more after the loop for the last part. The backslash goes in
  // only ahead of a non-empty part that follows another, so the result never starts or ends with
  // one.
  auto flush = [&]() {
    if (part.empty()) return true;
    if (part.size() > 255) return false;
    if (!out->empty()) out->push_back('\\');
    *out += part;
    part.clear();
    return true;
  };
  for (char c : key) {
    if (c == '\\' || c == '/') {
      if (!flush()) return false;
    } else {
      part.push_back(c);
    }
  }
  // 4096 is also the bound Parse puts on a key name, so a path accepted here can be loaded again.
  // A path made only of separators, such as "//", leaves nothing in out and fails.
  return flush() && !out->empty() && out->size() <= 4096;
}

void PutU32(std::string& out, uint32_t v) {
  // Low byte first whatever the host's byte order: 258 (0x102) becomes 02 01 00 00.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// pos must not be beyond the end, or the unsigned subtraction would wrap. GetU32 and GetBytes keep
// this true by moving pos only after their check.
bool GetU32(const std::string& in, size_t& pos, uint32_t* v) {
  if (in.size() - pos < 4) return false;
  *v = 0;
  // The step through unsigned char matters where char is signed: a byte of 0xFF would otherwise
  // extend its sign over the higher bytes.
  for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(static_cast<unsigned char>(in[pos + i])) << (8 * i);
  pos += 4;
  return true;
}

bool GetBytes(const std::string& in, size_t& pos, uint32_t n, std::string* out) {
  // Comparing with the bytes left, not with pos + n, avoids overflow and rejects a damaged length
  // before anything is allocated for it.
  if (in.size() - pos < n) return false;
  out->assign(in, pos, n);
  pos += n;
  return true;
}

// Writes in map order, so equal stores give equal bytes. The lower-case map keys are not written,
// as Parse derives them again. A store with the single key "A" and no values takes 8 + 4 + 4 + 1 +
// 4 = 21 bytes.
std::string Serialize(const Store& store) {
  std::string out(kMagic, sizeof(kMagic));
  PutU32(out, static_cast<uint32_t>(store.size()));
  for (const auto& [lower, key] : store) {
    PutU32(out, static_cast<uint32_t>(key.name.size()));
    out += key.name;
    PutU32(out, static_cast<uint32_t>(key.values.size()));
    for (const auto& [lname, value] : key.values) {
      PutU32(out, static_cast<uint32_t>(value.name.size()));
      out += value.name;
      PutU32(out, value.type);
      PutU32(out, static_cast<uint32_t>(value.data.size()));
      out += value.data;
    }
  }
  return out;
}

// Fills the store as it goes, so after false it may hold some of the keys and must not be used.
bool Parse(const std::string& in, Store* store) {
  store->clear();
  if (in.empty()) return true;  // never written
  if (in.size() < sizeof(kMagic) || std::memcmp(in.data(), kMagic, sizeof(kMagic)) != 0) return false;
  size_t pos = sizeof(kMagic);
  uint32_t keys = 0;
  if (!GetU32(in, pos, &keys)) return false;
  for (uint32_t k = 0; k < keys; ++k) {
    uint32_t n = 0, count = 0;
    Key key;
    // The order of these tests matters: the length is read, then bounded, and only then used to
    // take the name's bytes.
    if (!GetU32(in, pos, &n) || n == 0 || n > 4096 || !GetBytes(in, pos, n, &key.name)) return false;
    if (!GetU32(in, pos, &count)) return false;
    for (uint32_t v = 0; v < count; ++v) {
      Value value;
      uint32_t size = 0;
      if (!GetU32(in, pos, &n) || n > kMaxName || !GetBytes(in, pos, n, &value.name)) return false;
      if (!GetU32(in, pos, &value.type) || !GetU32(in, pos, &size) || !GetBytes(in, pos, size, &value.data)) {
        return false;
      }
      // Names that differ only in case share one map slot, so the later one in the file would
      // replace the earlier.
      key.values[Lower(value.name)] = std::move(value);
    }
    std::string lower = Lower(key.name);
    (*store)[lower] = std::move(key);
  }
  // Bytes left over after the last counted key mean the file is damaged, even though every key was
  // readable.
  return pos == in.size();
}

uint32_t ErrnoCode(int err) { return Win32ErrorFromErrno(err); }

// Reads the whole hive file; a missing file is an empty store.
uint32_t ReadFile(const std::string& path, std::string* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : ErrnoCode(errno);
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      int err = errno;
      close(fd);
      return ErrnoCode(err);
    }
    if (n == 0) break;
    out->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return 0;
}

// A missing or empty file loads as an empty store, so the first write to a hive needs no setup.
// Damaged content gives kErrorInvalidData, which makes Modify stop before it could overwrite the
// file.
uint32_t LoadStore(Hive hive, Store* store) {
  std::string bytes;
  uint32_t code = ReadFile(HiveFile(hive), &bytes);
  if (code != 0) return code;
  return Parse(bytes, store) ? 0 : kErrorInvalidData;
}

uint32_t WriteStore(Hive hive, const Store& store) {
  const std::string path = HiveFile(hive);
  // All writers of a hive share this one temporary name and open it with O_TRUNC, so WriteStore
  // must run with the HiveLock held.
  const std::string temp = path + ".new";
  // The rename carries the temporary file's mode over to hive.dat. 0644 lets other accounts read
  // the machine hive; the user's hive is for its owner alone.
  const mode_t mode = hive == Hive::kCurrentUser ? 0600 : 0644;
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoCode(errno);
  const std::string bytes = Serialize(store);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      close(fd);
      unlink(temp.c_str());
      return ErrnoCode(err);
    }
    // write may accept fewer bytes than asked, so the loop goes on from the first unwritten one.
    done += static_cast<size_t>(n);
  }
  // No fsync per write: like the system registry, the store is flushed lazily; the rename keeps
  // every reader's view whole.
  if (close(fd) != 0) {
    // close can report a write error that write itself did not. Dropping the temporary file leaves
    // the previous store in place.
    int err = errno;
    unlink(temp.c_str());
    return ErrnoCode(err);
  }
  // Both names are in the same folder, so this stays within one file system and replaces the old
  // file in a single step.
  if (rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(temp.c_str());
    return ErrnoCode(err);
  }
  return 0;
}

// The hive's lock, held for a whole read-modify-write.
class HiveLock {
 public:
  // Creates the hive's folder first, so that the lock file can be opened on first use. A
  // constructor cannot return a code, so the caller has to check error() before relying on the
  // lock.
  explicit HiveLock(Hive hive) {
    const std::string folder = HiveFolder(hive);
    CreateDirectories(folder, hive == Hive::kCurrentUser ? 0700 : 0755);
    // The lock is on a file of its own because each write replaces hive.dat with a new file: a
    // lock on the old one would no longer keep out a process that opens the new one.
    fd_ = open((folder + "/hive.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      error_ = ErrnoCode(errno);
      return;
    }
    // Blocks until the other holder is done; a signal only restarts the wait.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        error_ = ErrnoCode(errno);
        break;
      }
    }
  }
  ~HiveLock() {
    if (fd_ >= 0) close(fd_);  // closing drops the lock
  }
  // A copy would close the same descriptor twice and drop the lock while the other object still
  // counted on it.
  HiveLock(const HiveLock&) = delete;
  HiveLock& operator=(const HiveLock&) = delete;
  uint32_t error() const { return error_; }

 private:
  int fd_ = -1;
  uint32_t error_ = 0;
};

// Keeps the key's case as the caller wrote it and changes only the separators: "Software\\K" ends
// in "/Software/K".
std::string FaultPath(Hive hive, const std::string& key) {
  std::string path = HiveFolder(hive) + "/";
  for (char c : key) path.push_back(c == '\\' ? '/' : c);
  return path;
}

uint32_t CheckFault(const char* op, Hive hive, const std::string& key) {
  int err = fault::Check(op, FaultPath(hive, key));
  return err ? ErrnoCode(err) : 0;
}

// The administrator test comes first, so a caller without rights gets kErrorAccessDenied whether
// or not a fault is set.
uint32_t CheckWrite(Hive hive, const std::string& key) {
  if (hive == Hive::kLocalMachine && !IsAdministrator()) return kErrorAccessDenied;
  return CheckFault("regwrite", hive, key);
}

// Runs `change` on the loaded store under the lock and writes it back when it returns 0 and
// set *changed.
template <class F>
uint32_t Modify(Hive hive, const std::string& key, F change) {
  // Checked before the lock is taken, so a refused write leaves no folder or lock file behind.
  uint32_t code = CheckWrite(hive, key);
  if (code != 0) return code;
  HiveLock lock(hive);
  if (lock.error() != 0) return lock.error();
  Store store;
  // Loading has to come after locking. With a store read earlier, a change written by another
  // process in between would be lost.
  code = LoadStore(hive, &store);
  if (code != 0) return code;
  bool changed = false;
  code = change(store, changed);
  // Edits made before an error are simply dropped, as they exist only in the local store.
  if (code != 0 || !changed) return code;
  return WriteStore(hive, store);
}

// Needs no lock: once ReadFile has the file open, its descriptor keeps pointing to that file even
// if a writer renames a new one over it. A hive never written has no keys, so a lookup in it ends
// in kErrorFileNotFound.
template <class F>
uint32_t Read(Hive hive, const std::string& raw_key, F reader) {
  std::string key;
  if (!NormalizeKey(raw_key, &key)) return kErrorInvalidParameter;
  uint32_t code = CheckFault("regread", hive, key);
  if (code != 0) return code;
  Store store;
  code = LoadStore(hive, &store);
  if (code != 0) return code;
  auto it = store.find(Lower(key));
  if (it == store.end()) return kErrorFileNotFound;
  return reader(store, it->second);
}

}  // namespace

std::string HiveFolder(Hive hive) {
  return KnownFolderPath(hive == Hive::kCurrentUser ? KnownFolder::kRegistryCurrentUser
                                                    : KnownFolder::kRegistryLocalMachine);
}

std::string HiveFile(Hive hive) { return HiveFolder(hive) + "/hive.dat"; }

// Looks without the lock first, so a key that exists costs no rewrite. Another process may create
// the key before Modify gets the lock; the lambda then finds each prefix present and leaves
// changed false.
uint32_t CreateKey(Hive hive, const std::string& raw_key) {
  std::string key;
  if (!NormalizeKey(raw_key, &key)) return kErrorInvalidParameter;
  // An existing key needs no write access (opening it for writing is checked at the write).
  if (OpenKey(hive, key) == 0) return CheckWrite(hive, key);
  return Modify(hive, key, [&](Store& store, bool& changed) -> uint32_t {
    size_t pos = 0;
    for (;;) {
      // Walks the path from the root down, one prefix per turn: "A\\B\\C" gives "A", then "A\\B",
      // then "A\\B\\C", where no separator is left and the loop ends. A parent that exists keeps
      // its first spelling.
      size_t next = key.find('\\', pos);
      std::string prefix = key.substr(0, next);
      std::string lower = Lower(prefix);
      if (store.find(lower) == store.end()) {
        store[lower].name = prefix;
        changed = true;
      }
      if (next == std::string::npos) break;
      pos = next + 1;
    }
    return 0;
  });
}

// Only tests that the key exists: Read does the lookup, and nothing stays open afterwards.
uint32_t OpenKey(Hive hive, const std::string& key) {
  return Read(hive, key, [](const Store&, const Key&) -> uint32_t { return 0; });
}

uint32_t DeleteKey(Hive hive, const std::string& raw_key) {
  std::string key;
  if (!NormalizeKey(raw_key, &key)) return kErrorInvalidParameter;
  return Modify(hive, key, [&](Store& store, bool& changed) -> uint32_t {
    const std::string lower = Lower(key);
    if (store.find(lower) == store.end()) return kErrorFileNotFound;
    // The added separator keeps siblings apart: deleting "a\\b" matches "a\\b\\c" but not "a\\bc".
    const std::string below = lower + "\\";
    // Subkeys need not directly follow their key in the map: "a b" sorts between "a" and "a\\b",
    // since a space is lower than a backslash. Hence the full scan.
    for (auto it = store.begin(); it != store.end();) {
      if (it->first == lower || it->first.compare(0, below.size(), below) == 0) {
        it = store.erase(it);
      } else {
        ++it;
      }
    }
    changed = true;
    return 0;
  });
}

uint32_t SetValue(Hive hive, const std::string& raw_key, const std::string& name, uint32_t type, const void* data,
                  uint32_t size) {
  std::string key;
  if (!NormalizeKey(raw_key, &key) || name.size() > kMaxName || (size > 0 && data == nullptr)) {
    return kErrorInvalidParameter;
  }
  if ((type == kRegDword && size != 4) || (type == kRegQword && size != 8)) return kErrorInvalidParameter;
  return Modify(hive, key, [&](Store& store, bool& changed) -> uint32_t {
    auto it = store.find(Lower(key));
    if (it == store.end()) return kErrorFileNotFound;
    // Creates the entry when the name is new. An existing value keeps its first spelling while its
    // type and data are replaced.
    Value& value = it->second.values[Lower(name)];
    if (value.name.empty()) value.name = name;
    value.type = type;
    value.data.assign(static_cast<const char*>(data), size);
    changed = true;
    return 0;
  });
}

uint32_t QueryValue(Hive hive, const std::string& key, const std::string& name, uint32_t* type, void* buffer,
                    uint32_t buffer_size, uint32_t* size) {
  return Read(hive, key, [&](const Store&, const Key& k) -> uint32_t {
    auto it = k.values.find(Lower(name));
    if (it == k.values.end()) return kErrorFileNotFound;
    const uint32_t needed = static_cast<uint32_t>(it->second.data.size());
    // Set before the buffer is looked at, which lets GetString ask for the size with a null buffer
    // first.
    if (type) *type = it->second.type;
    if (size) *size = needed;
    if (buffer == nullptr) return 0;
    if (buffer_size < needed) return kErrorMoreData;
    if (needed) std::memcpy(buffer, it->second.data.data(), needed);
    return 0;
  });
}

uint32_t DeleteValue(Hive hive, const std::string& raw_key, const std::string& name) {
  std::string key;
  if (!NormalizeKey(raw_key, &key)) return kErrorInvalidParameter;
  return Modify(hive, key, [&](Store& store, bool& changed) -> uint32_t {
    auto it = store.find(Lower(key));
    if (it == store.end()) return kErrorFileNotFound;
    // A missing value gives the same code as a missing key, and the file is not rewritten.
    if (it->second.values.erase(Lower(name)) == 0) return kErrorFileNotFound;
    changed = true;
    return 0;
  });
}

uint32_t ListValues(Hive hive, const std::string& key, std::vector<std::string>* names) {
  // Cleared before the lookup, so a failed call does not leave old names. The order is that of the
  // lower-case names.
  names->clear();
  return Read(hive, key, [&](const Store&, const Key& k) -> uint32_t {
    for (const auto& [lower, value] : k.values) names->push_back(value.name);
    return 0;
  });
}

uint32_t ListSubkeys(Hive hive, const std::string& key, std::vector<std::string>* names) {
  names->clear();
  return Read(hive, key, [&](const Store& store, const Key& k) -> uint32_t {
    // For "Software" this is "software\\", 9 characters. "software\\halvorn" is listed;
    // "software\\halvorn\\test" has a further separator and is skipped as a deeper level.
    const std::string below = Lower(k.name) + "\\";
    for (const auto& [lower, sub] : store) {
      if (lower.size() > below.size() && lower.compare(0, below.size(), below) == 0 &&
          lower.find('\\', below.size()) == std::string::npos) {
        // Cuts the name in its original spelling, so "Software\\Halvorn" yields "Halvorn".
        names->push_back(sub.name.substr(below.size()));
      }
    }
    return 0;
  });
}

namespace {

void AppendUtf16(std::string& out, uint32_t unit) {
  out.push_back(static_cast<char>(unit & 0xFF));
  out.push_back(static_cast<char>(unit >> 8));
}

}  // namespace

// Malformed input does not fail: a bad or cut-off sequence becomes U+FFFD and decoding goes on.
std::string Utf8ToUtf16Le(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    // The top bits of the lead byte give the length: 110 means 2, 1110 means 3, 11110 means 4. A
    // stray continuation byte matches none and gets 0.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      len = 1;
    } else {
      // The shift leaves the lead byte's payload bits: 0x0F for length 3. E2 82 AC goes 0x2, 0x82,
      // 0x20AC.
      cp = len == 1 ? c : c & (0x7F >> len);
      for (size_t k = 1; k < len; ++k) {
        unsigned char cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) {
          cp = 0xFFFD;
          // Skips only the bytes that fitted, so the one that broke the sequence is decoded by
          // itself: C3 41 gives U+FFFD and then "A".
          len = k;
          break;
        }
        cp = (cp << 6) | (cc & 0x3F);
      }
    }
    i += len;
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      // Splits into a surrogate pair: U+1F600 leaves 0xF600, whose top bits 0x3D give D83D and low
      // bits 0x200 give DE00.
      cp -= 0x10000;
      AppendUtf16(out, 0xD800 + (cp >> 10));
      AppendUtf16(out, 0xDC00 + (cp & 0x3FF));
    } else {
      AppendUtf16(out, cp > 0x10FFFF ? 0xFFFD : cp);
    }
  }
  return out;
}

namespace {

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

uint32_t SetString(Hive hive, const std::string& key, const std::string& name, const std::string& utf8) {
  std::string data = Utf8ToUtf16Le(utf8);
  // The terminator is part of the stored size, so "abc" takes 8 bytes.
  AppendUtf16(data, 0);
  return SetValue(hive, key, name, kRegSz, data.data(), static_cast<uint32_t>(data.size()));
}

uint32_t SetDword(Hive hive, const std::string& key, const std::string& name, uint32_t value) {
  unsigned char data[4] = {static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
                           static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return SetValue(hive, key, name, kRegDword, data, 4);
}

uint32_t GetString(Hive hive, const std::string& key, const std::string& name, std::string* utf8) {
  utf8->clear();
  uint32_t type = 0, size = 0;
  uint32_t code = QueryValue(hive, key, name, &type, nullptr, 0, &size);
  if (code != 0) return code;
  if (type != kRegSz && type != kRegExpandSz) return kErrorInvalidParameter;
  std::string bytes(size, '\0');
  // The store is loaded anew here. A value that grew since the first call gives kErrorMoreData;
  // one that shrank is handled by the resize.
  code = QueryValue(hive, key, name, &type, bytes.data(), size, &size);
  if (code != 0) return code;
  bytes.resize(size);
  *utf8 = Utf16LeToUtf8(bytes);
  return 0;
}

// UTF-16LE bytes into UTF-8, ended by the byte count (an odd last byte is ignored) or by the
// first terminator.
std::string Utf16LeToUtf8(const std::string& bytes) {
  std::string out;
  const size_t units = bytes.size() / 2;
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i])) |
           (static_cast<uint32_t>(static_cast<unsigned char>(bytes[2 * i + 1])) << 8);
  };
  for (size_t i = 0; i < units; ++i) {
    uint32_t u = unit(i);
    if (u == 0) break;
    // Joins a pair only when a low half follows: D83D DE00 gives U+1F600, and the extra step of i
    // skips the second unit.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) < 0xE000) {
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    }
    AppendUtf8(out, u);
  }
  return out;
}

}  // namespace platform::registry
