/*
 * Creates archives, adds and deletes members, and restores an archive from its backup. Create, Add
 * and Delete get an archive id, where 0 means failure, and finish with CloseArchive; a failed
 * close is reported as a failed write, so the work counts as done only after it. In Add and Delete
 * a member that fails does not stop the others: the failure is kept in the status and the archive
 * is still closed. Fail prints the reason and returns 1, which the commands pass on as their
 * result.
 */
#include "archive/tools/zndtool/write_commands.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "archive/format/archive_flags.h"
#include "archive/tools/zndtool/codec_commands.h"
#include "archive/zfile/create_archive.h"
#include "archive/zfile/file_write.h"
#include "archive/zfile/open_archive.h"
#include "archive/zfile/write_changes.h"
#include "archive/zfile/zfile.h"
#include "base/file/file.h"

namespace zndtool {
namespace {

using namespace Zendra;

std::string Error() {
  const Halvorn::File::ErrorRecord* e = Halvorn::File::GetErrorMessages();
  return e ? e->message : "unknown error";
}

int Fail(const char* format, const std::string& text) {
  std::fprintf(stderr, "zndtool: ");
  std::fprintf(stderr, format, text.c_str());
  std::fprintf(stderr, "\n");
  return 1;
}

// Base 0 takes decimal, hexadecimal and octal. On overflow strtol returns the largest or smallest
// long, which the range test refuses for the limits used here. *out is set only on success.
bool ParseNumber(const std::string& text, long min, long max, long* out) {
  char* rest = nullptr;
  const long v = std::strtol(text.c_str(), &rest, 0);
  if (text.empty() || *rest != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

// Builds a bit set: crc is 1, time 2 and md5 4, so "crc,md5" gives 5 and a repeated kind changes
// nothing. "none" is taken only on its own. An empty kind, as in "crc,", is refused, and bits set
// before a bad kind stay in *kinds.
bool ParseKinds(const std::string& text, uint32_t* kinds) {
  *kinds = 0;
  if (text == "none") return true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string kind = text.substr(start, end - start);
    if (kind == "crc") {
      *kinds |= 1;
    } else if (kind == "time") {
      *kinds |= 2;
    } else if (kind == "md5") {
      *kinds |= 4;
    } else {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// A member of `size` bytes from a file, streamed in pieces.
bool AddFile(uint64_t id, const std::string& path, const std::string& name, uint32_t flags) {
  FILE* f = std::fopen(path.c_str(), "rb");
  // Fail returns 1, so comparing it with 0 prints the message and yields false in one expression.
  if (!f) return Fail("cannot read %s", path) == 0;
  // The member is created with its full size before any data is written, so the file is measured
  // first.
  std::fseek(f, 0, SEEK_END);
  const long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  System_Zendra::ArchiveFileHandle h;
  // ftell gives -1 on failure; the sign is tested before the cast would turn that into a huge
  // size.
  if (size < 0 || !CreateMemberWithFlags(name.c_str(), static_cast<uint64_t>(size), id, flags, &h)) {
    std::fclose(f);
    return Fail("cannot create %s (it exists, or the archive is full)", name) == 0;
  }
  // Pieces of 1 MiB keep the memory used here the same for a file of any size.
  std::vector<uint8_t> buffer(1 << 20);
  bool ok = true;
  // ok is tested before the next fread, so a failed write ends the loop without another read.
  for (size_t n; ok && (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;) {
    ok = ZFileWriteAtPosition(&h, buffer.data(), static_cast<uint32_t>(n));
  }
  // A read error ends the loop just as the end of the file does, and ferror must be asked before
  // fclose.
  ok = !std::ferror(f) && ok;
  std::fclose(f);
  // The close comes first in the condition so that the member's handle is closed even when a write
  // failed; with the operands swapped, the short circuit would skip it.
  if (!ZFileCloseFile(&h) || !ok) return Fail("cannot write %s", name + ": " + Error()) == 0;
  return true;
}

}  // namespace

int Create(const std::vector<std::string>& args) {
  // Options not given on the command line keep the defaults of this struct.
  CreateArchiveOptions o;
  std::string path;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool value = i + 1 < args.size();
    long n;
    // The value is parsed as part of the condition and i moves past it only on success. With a
    // missing or bad value the option falls through the chain to the "--" test below and is
    // reported by its name.
    if (a == "--version" && value && ParseNumber(args[i + 1], 0, 3, &n)) {
      o.version = static_cast<int>(n), ++i;
    } else if (a == "--sector-shift" && value && ParseNumber(args[i + 1], 0, 13, &n)) {
      o.sectorShift = static_cast<int>(n), ++i;
    } else if (a == "--chunk" && value && ParseNumber(args[i + 1], 0, 1 << 30, &n)) {
      o.rawChunkSize = static_cast<int32_t>(n), ++i;
    } else if (a == "--compress-tables") {
      o.compressTables = true;
    } else if (a == "--list" && value && ParseCompressionList(args[i + 1], &o.compressionList)) {
      ++i;
    } else if (a == "--attributes" && value && ParseKinds(args[i + 1], &o.attributes)) {
      ++i;
    } else if (a.rfind("--", 0) == 0 || !path.empty()) {
      // Also reached by a second path, since just one archive is created.
      return Fail("bad argument %s", a);
    } else {
      path = a;
    }
  }
  if (path.empty()) return Fail("%s", "create needs an archive path");
  std::string why;
  const uint64_t id = CreateArchive(path.c_str(), o, &why);
  if (!id) return Fail("cannot create the archive: %s", why);
  return CloseArchive(id) ? 0 : Fail("writing %s failed", path);
}

int Add(const std::vector<std::string>& args) {
  OpenArchiveOptions o;
  o.flags = ARCHIVE_WRITABLE;
  // --plain replaces these flags with 0 for all files of the command, wherever it stands among the
  // arguments.
  uint32_t flags = MEMBER_NEW_MEMBER_FLAGS;
  bool replace = false;
  std::vector<std::string> rest;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--list" && i + 1 < args.size()) {
      if (!ParseCompressionList(args[++i], &o.compressionList)) return Fail("bad compression list %s", args[i]);
    } else if (args[i] == "--plain") {
      flags = 0;
    } else if (args[i] == "--replace") {
      replace = true;
    } else if (args[i].rfind("--", 0) == 0) {
      return Fail("bad argument %s", args[i]);
    } else {
      rest.push_back(args[i]);
    }
  }
  if (rest.size() < 2) return Fail("%s", "add needs an archive and files");
  std::string why;
  const uint64_t id = OpenArchive(rest[0].c_str(), o, &why);
  if (!id) return Fail("cannot open the archive: %s", why);
  int status = 0;
  for (size_t i = 1; i < rest.size(); ++i) {
    // Splits at the first '='. "dir/a.txt=data/b.txt" reads dir/a.txt and stores data\b.txt;
    // without '=' eq is npos and substr takes the whole argument.
    const size_t eq = rest[i].find('=');
    const std::string file = rest[i].substr(0, eq);
    std::string name = eq == std::string::npos ? file : rest[i].substr(eq + 1);
    // Applies to a NAME given after '=' as well as to the default one.
    for (char& c : name) c = c == '/' ? '\\' : c;
    // Must come before AddFile, because creating a member whose name exists fails. The result is
    // ignored, since having nothing to delete is normal.
    if (replace) ZFileDeleteFile(id, name.c_str());
    if (!AddFile(id, file, name, flags)) status = 1;
  }
  // A failed close overrides the status of the single files.
  if (!CloseArchive(id)) return Fail("writing %s failed (the archive is as it was)", rest[0]);
  return status;
}

int Delete(const std::vector<std::string>& args) {
  if (args.size() < 2) return Fail("%s", "delete needs an archive and names");
  OpenArchiveOptions o;
  o.flags = ARCHIVE_WRITABLE;
  std::string why;
  const uint64_t id = OpenArchive(args[0].c_str(), o, &why);
  if (!id) return Fail("cannot open the archive: %s", why);
  int status = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    // Names are passed as typed: unlike Add, '/' is not turned into '\\', so a member added as
    // data/b.txt is deleted as data\b.txt.
    if (ZFileDeleteFile(id, args[i].c_str()) != 1) status = Fail("no member %s", args[i]);
  }
  if (!CloseArchive(id)) return Fail("writing %s failed (the archive is as it was)", args[0]);
  return status;
}

int RestoreBackup(const std::vector<std::string>& args) {
  if (args.size() != 1) return Fail("%s", "restore-backup needs an archive");
  std::string why;
  const RestoreResult r = RestoreCacheBackup(args[0].c_str(), &why);
  // An archive that was whole already counts as success too, so the command can be run without
  // knowing whether a write was interrupted.
  if (r == RestoreResult::Restored || r == RestoreResult::ArchiveWhole) {
    std::printf("%s: %s\n", args[0].c_str(), RestoreResultText(r));
    return 0;
  }
  // The reason in brackets is added only when the library gave one.
  return Fail("%s", args[0] + ": " + RestoreResultText(r) + (why.empty() ? "" : " (" + why + ")"));
}

}  // namespace zndtool
