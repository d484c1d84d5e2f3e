/*
 * Turns the arguments that follow a command name into one parse or patch run of the content
 * library and prints what it reports. A command checks its arguments first and returns 2 for wrong
 * usage, then reads its inputs and builds a library object over them; a failure there goes to
 * standard error and returns 1. The encoding and index commands list entries when only a file is
 * given and otherwise look up the keys that follow it. In those lookups a malformed key makes the
 * status 1, while a key the library does not find is only printed. An ErrorsToStderr object lives
 * while the library works, so its warnings appear beside the command's own messages.
 */
#include "testing/quarn-tool/paged_commands.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "content/core/key.h"
#include "content/formats/archive_index.h"
#include "content/formats/encoding_table.h"
#include "content/formats/patch_manifest.h"
#include "content/io/file_buffer_handler.h"
#include "content/io/query_handler.h"
#include "content/patch/bspatch.h"
#include "net/base/md5.h"
#include "net/base/util.h"
#include "testing/quarn-tool/tool_io.h"

namespace {

using quarn::Key;
using quarn::Result;
using quarn_tool::ErrorsToStderr;
using quarn_tool::ReadFile;

bool ParseKey(const char* text, Key* key) {
  if (!key->FromHex(std::string(text))) {
    std::fprintf(stderr, "quarn-tool: not a key: %s\n", text);
    return false;
  }
  return true;
}

// The key named by --key, else the file's name when it is "<hex>" or "<hex>.index".
bool KeyFor(const char* path, const char* option, Key* key) {
  // The option wins even when the file name is itself a key.
  if (option) return ParseKey(option, key);
  std::string name = path;
  // Only the part after the last slash can be a key; a path without a slash is tried whole.
  if (const size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // "ab12.index" has 10 characters and is cut to the 4 of "ab12". A file called just ".index" has
  // 6 and keeps its name, so it never becomes an empty string here.
  if (name.size() > 6 && name.compare(name.size() - 6, 6, ".index") == 0) name.resize(name.size() - 6);
  if (key->FromHex(name)) return true;
  std::fprintf(stderr, "quarn-tool: %s is not named by its key: give it with --key HEX\n", path);
  return false;
}

// Splits "--key HEX" (or "--ckey HEX") from the other arguments.
bool TakeOption(int argc, char** argv, const char* name, const char** value, std::vector<char*>* rest) {
  // "FILE --key AB K1" gives the value AB and the rest {FILE, K1}, in their order. When the option
  // is absent *value is not written, so callers start it at nullptr; when it is repeated the last
  // one wins. The word after the option is taken as its value whatever it looks like. All results
  // point at the argv strings.
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "quarn-tool: %s needs a value\n", name);
        return false;
      }
      *value = argv[++i];
    } else {
      rest->push_back(argv[i]);
    }
  }
  return true;
}

tzl::RefPtr<quarn::MemoryBufferHandler> HandlerOver(const std::string& data) {
  return quarn::MemoryBufferHandler::MakeCopy(data.data(), data.size());
}

// A failed lookup is printed by its result name on standard output and does not reach the caller,
// so it cannot change the exit status.
void PrintCEntry(quarn::EncodingTable& table, const Key& cKey) {
  Key eKeys[32];
  uint32_t count = 0;
  uint64_t cSize = 0;
  const Result r = table.GetEKeys(cKey, &cSize, eKeys, 32, &count);
  if (r != quarn::E_SUCCESS) {
    std::printf("ckey %s: %s\n", cKey.ToHex().c_str(), quarn::ResultName(r));
    return;
  }
  // The cast gives %llu the exact type it expects, since uint64_t is unsigned long on some
  // platforms.
  std::printf("ckey %s size %llu:", cKey.ToHex().c_str(), static_cast<unsigned long long>(cSize));
  // Bounded by the array as well as by count, so a count above 32 would not read past eKeys.
  for (uint32_t i = 0; i < count && i < 32; ++i) std::printf(" %s", eKeys[i].ToHex().c_str());
  std::printf("\n");
}

void PrintEEntry(quarn::EncodingTable& table, const Key& eKey) {
  char text[1024];
  size_t length = 0;
  uint64_t eSize = 0;
  const Result r = table.GetESpec(eKey, text, sizeof text, &length, &eSize);
  if (r != quarn::E_SUCCESS) {
    std::printf("ekey %s: %s\n", eKey.ToHex().c_str(), quarn::ResultName(r));
    return;
  }
  std::printf("ekey %s size %llu espec %s\n", eKey.ToHex().c_str(), static_cast<unsigned long long>(eSize), text);
}

}  // namespace

int EncodingCommand(int argc, char** argv) {
  // main answers a status of 2 with the usage text.
  if (argc < 1) return 2;
  std::string data;
  if (!ReadFile(argv[0], &data)) return 1;
  // Installed only now because ReadFile prints its own error; the destructor removes the sink on
  // every return below.
  ErrorsToStderr errors;
  // The table is held decoded: its content key is the MD5 of these bytes.
  uint8_t digest[16];
  // The key given to Create is worked out from the file itself, which is why this command needs no
  // --key and no file named by its key.
  tzl::MD5(digest, data.data(), data.size());
  // Declared before the table handle, so it is destroyed after it.
  tzl::RefPtr<quarn::MemoryBufferHandler> handler = HandlerOver(data);
  std::unique_ptr<quarn::EncodingTableHandle> handle;
  const Result r = quarn::EncodingTable::Create(&handle, handler.get(), Key(digest, 16), quarn::KeyRef());
  if (r != quarn::E_SUCCESS) {
    std::fprintf(stderr, "quarn-tool: %s: not a valid encoding table (%s)\n", argv[0], quarn::ResultName(r));
    return 1;
  }
  quarn::EncodingTable& table = *handle->get();
  std::printf("encoding table: ckey size %u, ekey size %u, %u C pages of %u bytes, %u E pages of %u bytes\n",
              table.cKeySize(), table.eKeySize(), table.cPageCount(), table.cPageSize(), table.ePageCount(),
              table.ePageSize());
  std::printf("own espec %s\n", table.ownESpec().c_str());
  if (argc == 1) {
    // The first entry of every C page, with the ESpecs of its EKeys.
    for (uint32_t i = 0; i < table.cPageCount(); ++i) {
      const Key first(table.cPageFirstKey(i));
      // No newline here: PrintCEntry finishes the line, giving "page 0: ckey ...".
      std::printf("page %u: ", i);
      PrintCEntry(table, first);
      Key eKey;
      // GetEKey yields a single key, so at most one ekey line follows a page even where its ckey
      // line lists several.
      if (table.GetEKey(first, &eKey) == quarn::E_SUCCESS) PrintEEntry(table, eKey);
    }
    return 0;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    Key key;
    // A malformed key is remembered in the status, but the keys after it are still looked up.
    if (!ParseKey(argv[i], &key)) {
      status = 1;
      continue;
    }
    // Only the length tells which kind of key was given. When both sizes are 16, a 16-byte key is
    // looked up both ways and prints two lines, one of which may be a failed lookup. A key of
    // neither length prints nothing.
    if (key.size() == table.cKeySize()) PrintCEntry(table, key);
    if (key.size() == table.eKeySize()) PrintEEntry(table, key);
  }
  return status;
}

int IndexCommand(int argc, char** argv) {
  const char* keyText = nullptr;
  std::vector<char*> args;
  if (!TakeOption(argc, argv, "--key", &keyText, &args) || args.empty()) return 2;
  Key archiveKey;
  // The key is settled before the file is read, so a file without a usable key is refused at once.
  if (!KeyFor(args[0], keyText, &archiveKey)) return 1;
  std::string data;
  if (!ReadFile(args[0], &data)) return 1;
  ErrorsToStderr errors;
  // An empty file still asks for one byte, so the allocator is never given zero; OpenFromMemory is
  // told the true size.
  void* buffer = tzl::Allocate(data.size() ? data.size() : 1);
  if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
  quarn::StaticArchiveIndexPtr index(new quarn::StaticArchiveIndex);
  const Result r = index->OpenFromMemory(buffer, data.size(), archiveKey);
  if (r != quarn::E_SUCCESS) {
    std::fprintf(stderr, "quarn-tool: %s: not a valid archive index for key %s (%s)\n", args[0],
                 archiveKey.ToHex().c_str(), quarn::ResultName(r));
    return 1;
  }
  std::printf(
      "archive index: %u entries in %u blocks of %u KiB (%u per block), key size %u, size bytes %u, offset bytes %u, "
      "checksum size %u\n",
      index->elementCount(), index->blockCount(), index->blockSizeKiB(), index->entriesPerBlock(), index->keySize(),
      index->sizeBytes(), index->offsetBytes(), index->checksumSize());
  if (args.size() == 1) {
    // Sized for a full block and used again for each one, so only the first n slots belong to the
    // current block. With 400 entries in 3 blocks of 170, 110 of the 510 places are unused.
    std::vector<quarn::Span> spans(index->entriesPerBlock());
    std::vector<Key> keys(index->entriesPerBlock());
    for (uint32_t b = 0; b < index->blockCount(); ++b) {
      const uint32_t n = index->GetBlockEntries(b, spans.data(), keys.data());
      // One unreadable block does not end the listing, and the status stays 0.
      if (n == 0) {
        std::printf("block %u: cannot be read\n", b);
        continue;
      }
      for (uint32_t i = 0; i < n; ++i) {
        std::printf("%s offset %llu size %llu\n", keys[i].ToHex().c_str(),
                    static_cast<unsigned long long>(spans[i].offset), static_cast<unsigned long long>(spans[i].size));
      }
    }
    return 0;
  }
  int status = 0;
  for (size_t i = 1; i < args.size(); ++i) {
    Key eKey;
    if (!ParseKey(args[i], &eKey)) {
      status = 1;
      continue;
    }
    quarn::Span span;
    Key full;
    // The output gives the key asked for and then the key Find filled in. A failed lookup leaves
    // the status at 0.
    const Result f = index->Find(eKey, &span, &full);
    if (f != quarn::E_SUCCESS) {
      std::printf("%s: %s\n", eKey.ToHex().c_str(), quarn::ResultName(f));
    } else {
      std::printf("%s: %s offset %llu size %llu\n", eKey.ToHex().c_str(), full.ToHex().c_str(),
                  static_cast<unsigned long long>(span.offset), static_cast<unsigned long long>(span.size));
    }
  }
  return status;
}

int PatchManifestCommand(int argc, char** argv) {
  const char* keyText = nullptr;
  std::vector<char*> args;
  if (!TakeOption(argc, argv, "--key", &keyText, &args) || args.size() != 1) return 2;
  Key key;
  if (!KeyFor(args[0], keyText, &key)) return 1;
  std::string data;
  if (!ReadFile(args[0], &data)) return 1;
  ErrorsToStderr errors;
  tzl::RefPtr<quarn::MemoryBufferHandler> handler = HandlerOver(data);
  // A refusal is a null pointer without a result code, so the reason reaches the user only through
  // the error sink.
  quarn::ClientPatchManifestPtr m = quarn::ClientPatchManifest::Parse(handler.get(), key);
  if (!m) {
    std::fprintf(stderr, "quarn-tool: %s: not a valid patch manifest for key %s\n", args[0], key.ToHex().c_str());
    return 1;
  }
  std::printf("patch manifest: version %u, %u blocks of %u bytes, ckey size %u, patch key size %u%s\n", m->version(),
              m->blockCount(), m->blockSize(), m->cKeySize(), m->patchKeySize(), m->plainData() ? ", plain data" : "");
  if (m->hasExtendedHeader()) {
    std::printf("extended: ckey %s ekey %s numbers %u %u text \"%s\"\n", m->extendedCKey().ToHex().c_str(),
                m->extendedEKey().ToHex().c_str(), m->extendedFirst(), m->extendedSecond(), m->extendedText().c_str());
  }
  size_t records = 0;
  // The count goes up with the iterator, so a manifest without targets prints "0 records".
  for (auto it = m->Begin(); !it.AtEnd(); ++it, ++records) {
    std::printf("target %s size %llu\n", Key(it.targetKey()).ToHex().c_str(),
                static_cast<unsigned long long>(it.targetSize()));
    for (uint32_t i = 0; i < it.patchCount(); ++i) {
      const quarn::PatchEntry p = it.patch(i);
      std::printf("  from %s size %llu: patch %s size %u ordinal %u\n", p.sourceKey.ToHex().c_str(),
                  static_cast<unsigned long long>(p.sourceSize), p.patchKey.ToHex().c_str(), p.patchSize, p.ordinal);
    }
  }
  std::printf("%zu records\n", records);
  return 0;
}

int BspatchCommand(int argc, char** argv) {
  const char* keyText = nullptr;
  std::vector<char*> args;
  if (!TakeOption(argc, argv, "--ckey", &keyText, &args) || args.size() != 3) return 2;
  Key cKey;
  if (keyText && !ParseKey(keyText, &cKey)) return 1;
  // Both inputs are checked before the old output is removed, so a mistyped path does not cost the
  // user that file.
  if (access(args[0], R_OK) != 0 || access(args[1], R_OK) != 0) {
    std::fprintf(stderr, "quarn-tool: cannot read %s or %s\n", args[0], args[1]);
    return 1;
  }
  ErrorsToStderr errors;
  // The output is written from its start: an older file there would keep its tail.
  unlink(args[2]);
  // The readers and the writer below get raw pointers from these references, which are declared
  // first and so outlive them.
  tzl::RefPtr<quarn::FileBufferHandler> base = new quarn::FileBufferHandler(args[0], true, false);
  tzl::RefPtr<quarn::FileBufferHandler> patch = new quarn::FileBufferHandler(args[1], true, false);
  tzl::RefPtr<quarn::FileBufferHandler> out = new quarn::FileBufferHandler(args[2], false, false);
  // Only the writer gets the key from the command line; the readers get default ones.
  quarn::PatchKeyedReader baseReader(base.get(), Key());
  quarn::PatchKeyedReader patchReader(patch.get(), Key());
  quarn::PatchOutputWriter writer(out.get(), cKey);
  // The sizes the update engine uses.
  const Result r = quarn::BsPatch(baseReader, patchReader, writer, 16384, 16384);
  // Runs after success and failure alike, and the argument tells Close which it was: the output
  // must not remain after a failed patch.
  out->Close(r != quarn::E_SUCCESS);
  if (r != quarn::E_SUCCESS) {
    std::fprintf(stderr, "quarn-tool: patching %s with %s failed: %s\n", args[0], args[1], quarn::ResultName(r));
    return 1;
  }
  return 0;
}
