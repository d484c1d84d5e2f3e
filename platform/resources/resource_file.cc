/*
 * Finds named resources in a dedicated section of a little-endian ELF file and reads their bytes.
 * A Source hides whether the bytes come from a file or from memory. ParseDirectory locates the
 * section through FindSection, checks its directory and turns each record into an Entry with an
 * offset from the start of the source. Directory keeps only such entries, ReadResource also
 * fetches the data, and the Own functions serve the running executable from a copy loaded once.
 * Sizes and offsets taken from the file are compared with the space available before they are
 * used.
 */
#include "platform/resources/resource_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace platform::resources {
namespace {

// Bounds on what a directory may claim, so that a damaged or hostile file cannot make the reader
// allocate without limit.
constexpr uint32_t kMaxEntries = 65536;
constexpr uint32_t kMaxTextLength = 255;
// An extended section count above this is turned into 0 in FindSection and so rejected.
constexpr uint32_t kMaxSectionHeaders = 65536;

// Positioned reads from a file or from an image in memory.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Delivers all count bytes or returns false, so callers need not handle short reads. After
  // false, out may be partly filled.
  virtual bool Read(uint64_t offset, void* out, size_t count) const = 0;
};

class MemorySource : public Source {
 public:
  // Keeps a view, not a copy, so the image must outlive this object.
  explicit MemorySource(std::string_view image) : image_(image) {}
  uint64_t Size() const override { return image_.size(); }
  bool Read(uint64_t offset, void* out, size_t count) const override {
    // The first test makes the subtraction valid; adding offset and count instead could overflow.
    if (offset > image_.size() || count > image_.size() - offset) return false;
    if (count) std::memcpy(out, image_.data() + offset, count);
    return true;
  }

 private:
  std::string_view image_;
};

class FileSource : public Source {
 public:
  // Accepts regular files only, as the bounds checks need a real size. On failure the descriptor
  // is -1 and the size 0, so check ok() before use.
  explicit FileSource(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd_ >= 0 && (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))) {
      ::close(fd_);
      fd_ = -1;
    }
    if (fd_ >= 0) size_ = static_cast<uint64_t>(st.st_size);
  }
  ~FileSource() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  uint64_t Size() const override { return size_; }
  bool Read(uint64_t offset, void* out, size_t count) const override {
    if (offset > size_ || count > size_ - offset) return false;
    auto* p = static_cast<char*>(out);
    while (count > 0) {
      ssize_t n = ::pread(fd_, p, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      // Zero here means that the file became shorter after its size was taken, which counts as a
      // failed read.
      if (n <= 0) return false;
      p += n;
      offset += static_cast<uint64_t>(n);
      count -= static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
  uint64_t size_ = 0;
};

uint16_t Le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Widened before shifting: as a plain int, a top byte of 0x80 or more shifted by 24 would not fit.
uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
uint64_t Le64(const unsigned char* p) {
  return static_cast<uint64_t>(Le32(p)) | static_cast<uint64_t>(Le32(p + 4)) << 32;
}

struct Section {
  uint32_t name = 0;
  uint32_t type = 0;
  uint32_t link = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};

// Reads section header i of a little-endian ELF file of either class.
bool ReadSectionHeader(const Source& src, bool is64, uint64_t shoff, uint16_t shentsize, uint32_t i, Section* s) {
  unsigned char h[64];
  // Section headers take 64 bytes in the 64-bit class and 40 in the 32-bit one, with fields at
  // different places. A larger shentsize is accepted and used as the step between headers.
  size_t need = is64 ? 64 : 40;
  if (shentsize < need) return false;
  if (!src.Read(shoff + static_cast<uint64_t>(i) * shentsize, h, need)) return false;
  s->name = Le32(h);
  s->type = Le32(h + 4);
  if (is64) {
    s->offset = Le64(h + 24);
    s->size = Le64(h + 32);
    s->link = Le32(h + 40);
  } else {
    s->offset = Le32(h + 16);
    s->size = Le32(h + 20);
    s->link = Le32(h + 24);
  }
  return true;
}

// Finds the ".rsrc" section: its offset and size in the source.
bool FindSection(const Source& src, uint64_t* offset, uint64_t* size) {
  unsigned char eh[64];
  // Only the 16 identification bytes are read at first, since the class in them decides how long
  // the full header is.
  if (!src.Read(0, eh, 16)) return false;
  if (std::memcmp(eh,
                  "\x7f"
                  "ELF",
                  4) != 0 ||
      eh[5] != 1 /* little endian */)
    return false;
  bool is64;
  if (eh[4] == 2) {
    is64 = true;
  } else if (eh[4] == 1) {
    is64 = false;
  } else {
    return false;
  }
  if (!src.Read(0, eh, is64 ? 64 : 52)) return false;
  uint64_t shoff = is64 ? Le64(eh + 40) : Le32(eh + 32);
  uint16_t shentsize = Le16(eh + (is64 ? 58 : 46));
  uint32_t shnum = Le16(eh + (is64 ? 60 : 48));
  uint32_t shstrndx = Le16(eh + (is64 ? 62 : 50));
  if (shoff == 0) return false;
  if (shnum == 0 || shstrndx == 0xFFFF) {
    // Large section counts live in the first section header.
    Section zero;
    if (!ReadSectionHeader(src, is64, shoff, shentsize, 0, &zero)) return false;
    // Tested before narrowing to 32 bits: a count of 0x100000001 would otherwise turn into 1.
    if (shnum == 0) shnum = static_cast<uint32_t>(zero.size > kMaxSectionHeaders ? 0 : zero.size);
    if (shstrndx == 0xFFFF) shstrndx = zero.link;
  }
  if (shnum == 0 || shnum > kMaxSectionHeaders || shstrndx >= shnum) return false;
  Section names;
  if (!ReadSectionHeader(src, is64, shoff, shentsize, shstrndx, &names)) return false;
  const size_t want = sizeof(kSectionName);  // with the terminating zero
  // Starts at 1 because index 0 is the reserved null header.
  for (uint32_t i = 1; i < shnum; ++i) {
    Section s;
    if (!ReadSectionHeader(src, is64, shoff, shentsize, i, &s)) return false;
    // These sections are passed over rather than treated as errors: a NOBITS section has no bytes
    // in the file, and a name too close to the end of the table cannot match.
    if (s.type == 8 /* SHT_NOBITS */ || s.name >= names.size || names.size - s.name < want) continue;
    char n[sizeof(kSectionName)];
    if (!src.Read(names.offset + s.name, n, want)) return false;
    // The comparison includes the terminating zero, so a longer name with the same beginning does
    // not match.
    if (std::memcmp(n, kSectionName, want) != 0) continue;
    // Everything after this relies on the section lying inside the source: positions checked
    // against its size can then be added to its offset without overflow.
    if (s.offset > src.Size() || s.size > src.Size() - s.offset) return false;
    *offset = s.offset;
    *size = s.size;
    return true;
  }
  return false;
}

// off and len count from the start of the section, and base moves them into the source.
bool ReadText(const Source& src, uint64_t base, uint64_t section_size, uint32_t off, uint32_t len, std::string* out) {
  if (len > kMaxTextLength || off > section_size || len > section_size - off) return false;
  out->resize(len);
  return src.Read(base + off, out->data(), len);
}

// Replaces *entries only at the end, so a failure halfway leaves the caller's list as it was.
bool ParseDirectory(const Source& src, std::vector<Entry>* entries) {
  uint64_t base = 0, size = 0;
  if (!FindSection(src, &base, &size)) return false;
  unsigned char h[16];
  if (size < sizeof h || !src.Read(base, h, sizeof h)) return false;
  if (std::memcmp(h, "CVRSRC\0\1", 8) != 0 || Le32(h + 8) != 1) return false;
  uint32_t count = Le32(h + 12);
  // Bounds the count by the room left after the 16-byte header, before memory is reserved: a
  // section of 80 bytes can hold (80 - 16) / 32 = 2 records.
  if (count > kMaxEntries || count > (size - 16) / 32) return false;
  std::vector<Entry> out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    unsigned char e[32];
    if (!src.Read(base + 16 + static_cast<uint64_t>(i) * 32, e, sizeof e)) return false;
    Entry entry;
    // A record holds offset and length of the type, the same for the name, then the 64-bit offset
    // and size of the data from byte 16 on.
    if (!ReadText(src, base, size, Le32(e), Le32(e + 4), &entry.type) ||
        !ReadText(src, base, size, Le32(e + 8), Le32(e + 12), &entry.name)) {
      return false;
    }
    uint64_t off = Le64(e + 16), len = Le64(e + 24);
    if (off > size || len > size - off) return false;
    // From here on the offset counts from the start of the source; OwnResource subtracts the
    // section's base again.
    entry.offset = base + off;
    entry.size = len;
    out.push_back(std::move(entry));
  }
  *entries = std::move(out);
  return true;
}

// Folds ASCII letters only; other bytes must match exactly.
bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'a' && x <= 'z') x = static_cast<unsigned char>(x - 32);
    if (y >= 'a' && y <= 'z') y = static_cast<unsigned char>(y - 32);
    if (x != y) return false;
  }
  return true;
}

// The running executable's resources: the whole section read once.
struct OwnImage {
  std::string section;
  uint64_t base = 0;
  std::vector<Entry> entries;
};

const OwnImage& Own() {
  // Built on first use, once even with several threads, and never freed, so views handed out stay
  // valid until the process ends. A failure is kept too: the image stays empty and is not tried
  // again.
  static OwnImage* image = [] {
    auto* img = new OwnImage;
    FileSource src("/proc/self/exe");
    std::vector<Entry> entries;
    uint64_t base = 0, size = 0;
    // FindSection runs a second time because ParseDirectory does not pass on where the section
    // lies.
    if (src.ok() && ParseDirectory(src, &entries) && FindSection(src, &base, &size)) {
      img->section.resize(size);
      if (src.Read(base, img->section.data(), size)) {
        img->base = base;
        img->entries = std::move(entries);
      } else {
        img->section.clear();
      }
    }
    return img;
  }();
  return *image;
}

}  // namespace

bool Directory::ParseFile(const std::string& path) {
  // Cleared first, so a failed parse leaves an empty directory instead of the previous file's
  // entries.
  entries_.clear();
  FileSource src(path);
  return src.ok() && ParseDirectory(src, &entries_);
}

bool Directory::ParseImage(std::string_view image) {
  entries_.clear();
  MemorySource src(image);
  return ParseDirectory(src, &entries_);
}

// Returns the first match. The pointer leads into entries_, so parsing again makes it invalid.
const Entry* Directory::Find(std::string_view type, std::string_view name) const {
  for (const Entry& e : entries_) {
    if (EqualsAsciiNoCase(e.type, type) && EqualsAsciiNoCase(e.name, name)) return &e;
  }
  return nullptr;
}

bool ReadResource(const std::string& path, std::string_view type, std::string_view name, std::string* data) {
  FileSource src(path);
  std::vector<Entry> entries;
  if (!src.ok() || !ParseDirectory(src, &entries)) return false;
  for (const Entry& e : entries) {
    if (!EqualsAsciiNoCase(e.type, type) || !EqualsAsciiNoCase(e.name, name)) continue;
    std::string out(e.size, '\0');
    // Uses the file opened for the directory, so offsets and data belong together even if the path
    // is replaced meanwhile. *data changes only on success.
    if (!src.Read(e.offset, out.data(), out.size())) return false;
    *data = std::move(out);
    return true;
  }
  return false;
}

// Copies nothing: the view points into the section that Own holds.
bool OwnResource(std::string_view type, std::string_view name, std::string_view* data) {
  const OwnImage& img = Own();
  for (const Entry& e : img.entries) {
    if (EqualsAsciiNoCase(e.type, type) && EqualsAsciiNoCase(e.name, name)) {
      *data = std::string_view(img.section).substr(e.offset - img.base, e.size);
      return true;
    }
  }
  return false;
}

std::vector<Entry> OwnResourceEntries() { return Own().entries; }

bool ParseFixedVersion(std::string_view block, FixedVersion* version) {
  // A longer block is accepted and only its beginning is read. On false, *version is untouched.
  if (block.size() < kFixedVersionSize) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(block.data());
  if (Le32(p) != kFixedVersionSignature) return false;
  version->file_ms = Le32(p + 8);
  version->file_ls = Le32(p + 12);
  version->product_ms = Le32(p + 16);
  version->product_ls = Le32(p + 20);
  return true;
}

// False covers an unreadable file, a missing resource and a malformed block alike.
bool ReadVersion(const std::string& path, FixedVersion* version) {
  std::string block;
  return ReadResource(path, kVersionType, kVersionName, &block) && ParseFixedVersion(block, version);
}

}  // namespace platform::resources
