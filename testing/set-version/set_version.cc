// set-version FILE MAJOR.MINOR.BUILD.REVISION
//
// Rewrites, in place, the version record of an executable built by this project: the fixed
// version block (type "VERSION", name "1") in its ".rsrc" section. Only the file and product
// version words change; the file keeps its size, so the tool runs before a file is signed.
// Written on its own (not over the program's reader) so that a fault in one shows in tests.
#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

int Fail(const char* what) {
  std::fprintf(stderr, "set-version: %s\n", what);
  return 1;
}

// A short read, as when the range runs past the end of the file, counts as failure, so callers
// never parse a half-filled buffer.
bool ReadAll(int fd, uint64_t off, void* buf, size_t n) {
  return pread(fd, buf, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

// Fills v in order as it parses, so on false the earlier numbers may already be written and v must
// not be used.
bool ParseVersion(const char* text, uint32_t v[4]) {
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    char* end = nullptr;
    unsigned long n = std::strtoul(p, &end, 10);
    if (end == p || n > 65535) return false;
    v[i] = static_cast<uint32_t>(n);
    // The first three numbers must end at a dot and the last at the end of the text: "1.2.3" fails
    // because its third number ends the string, "1.2.3.4.5" because its fourth ends at a dot.
    if (i < 3) {
      if (*end != '.') return false;
      p = end + 1;
    } else if (*end != '\0') {
      return false;
    }
  }
  return true;
}

// memcpy because fields in the section buffer need not be aligned; the bytes are taken in host
// order, so the tool relies on a little-endian host.
uint32_t U32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
uint64_t U64(const unsigned char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  uint32_t v[4];
  if (argc != 3 || !ParseVersion(argv[2], v)) {
    std::fprintf(stderr, "usage: set-version FILE MAJOR.MINOR.BUILD.REVISION (each 0-65535)\n");
    return 2;
  }
  int fd = open(argv[1], O_RDWR);
  if (fd < 0) return Fail("cannot open the file");
  Elf64_Ehdr eh;
  if (!ReadAll(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0 || eh.e_shstrndx >= eh.e_shnum) {
    return Fail("not a 64-bit little-endian ELF file with section headers");
  }
  std::vector<Elf64_Shdr> sh(eh.e_shnum);
  if (!ReadAll(fd, eh.e_shoff, sh.data(), sh.size() * sizeof(Elf64_Shdr))) return Fail("bad section headers");
  const Elf64_Shdr& strtab = sh[eh.e_shstrndx];
  std::string names(strtab.sh_size, '\0');
  if (!ReadAll(fd, strtab.sh_offset, names.data(), names.size())) return Fail("bad section names");
  const Elf64_Shdr* rsrc = nullptr;
  for (const Elf64_Shdr& s : sh) {
    // The string's own terminator stops the comparison even if the table's last name lacks one.
    if (s.sh_name < names.size() && std::strcmp(names.c_str() + s.sh_name, ".rsrc") == 0) rsrc = &s;
  }
  if (!rsrc) return Fail("no .rsrc section");
  std::vector<unsigned char> sec(rsrc->sh_size);
  if (sec.size() < 16 || !ReadAll(fd, rsrc->sh_offset, sec.data(), sec.size())) return Fail("bad .rsrc section");
  if (std::memcmp(sec.data(), "CVRSRC\0\1", 8) != 0 || U32(&sec[8]) != 1) return Fail("unknown .rsrc format");
  uint32_t count = U32(&sec[12]);
  // Dividing instead of multiplying count keeps a huge value from wrapping: an 80-byte section has
  // room for (80 - 16) / 32 = 2 entries.
  if (count > (sec.size() - 16) / 32) return Fail("bad .rsrc directory");
  for (uint32_t i = 0; i < count; ++i) {
    const unsigned char* e = &sec[16 + 32 * i];
    uint32_t toff = U32(e), tlen = U32(e + 4), noff = U32(e + 8), nlen = U32(e + 12);
    uint64_t doff = U64(e + 16), dlen = U64(e + 24);
    // Each offset is checked before it is subtracted, so the remaining room cannot wrap below zero
    // and no sum can overflow.
    if (toff > sec.size() || tlen > sec.size() - toff || noff > sec.size() || nlen > sec.size() - noff ||
        doff > sec.size() || dlen > sec.size() - doff) {
      return Fail("bad .rsrc entry");
    }
    std::string type(reinterpret_cast<const char*>(&sec[toff]), tlen);
    std::string name(reinterpret_cast<const char*>(&sec[noff]), nlen);
    if (type != "VERSION" || name != "1") continue;
    // The length test comes first: it covers both the signature read here and the 16 bytes written
    // at offset 8 below.
    if (dlen < 52 || U32(&sec[doff]) != 0xFEEF04BD) return Fail("bad version block");
    uint32_t words[4] = {v[0] << 16 | v[1], v[2] << 16 | v[3], v[0] << 16 | v[1], v[2] << 16 | v[3]};
    if (pwrite(fd, words, sizeof words, static_cast<off_t>(rsrc->sh_offset + doff + 8)) != sizeof words) {
      return Fail("cannot write the file");
    }
    // A write error may be reported only at close, so success waits for it.
    if (close(fd) != 0) return Fail("cannot write the file");
    return 0;
  }
  return Fail("no version record");
}
