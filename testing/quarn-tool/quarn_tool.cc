// Command-line front of the content library for tests, demos and benchmarks.
//
//   quarn-tool md5 FILE...   prints "<digest>  FILE" per file, like md5sum
//   quarn-tool psv FILE      the rows of a versions, cdns, installation-info or other table
//   quarn-tool config build|cdn FILE   the keys and sizes of a configuration
//   quarn-tool manifest FILE [--tags QUERY]   the entries of an install manifest (selected)
//   quarn-tool encoding FILE [KEY...]   an encoding table: its pages' first entries, or the keys
//   quarn-tool index FILE [--key HEX] [EKEY...]   an archive index's entries, or lookups
//   quarn-tool patch-manifest FILE [--key HEX]   the records of a patch manifest
//   quarn-tool bspatch BASE PATCH OUT [--ckey HEX]   applies a binary patch (checked by content key)
#include <cstdio>
#include <cstring>

#include "content/core/md5_util.h"
#include "testing/quarn-tool/formats_commands.h"
#include "testing/quarn-tool/paged_commands.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: quarn-tool md5 FILE...\n"
               "       quarn-tool psv FILE\n"
               "       quarn-tool config build|cdn FILE\n"
               "       quarn-tool manifest FILE [--tags QUERY]\n"
               "       quarn-tool encoding FILE [KEY...]\n"
               "       quarn-tool index FILE [--key HEX] [EKEY...]\n"
               "       quarn-tool patch-manifest FILE [--key HEX]\n"
               "       quarn-tool bspatch BASE PATCH OUT [--ckey HEX]\n");
  return 2;
}

int Md5(int argc, char** argv) {
  if (argc < 1) return Usage();
  int status = 0;
  for (int i = 0; i < argc; ++i) {
    quarn::Key key;
    quarn::Result r = quarn::MD5Util::FileMD5Key(&key, argv[i]);
    if (r != quarn::E_SUCCESS) {
      std::fprintf(stderr, "quarn-tool: %s: %s\n", argv[i], quarn::ResultName(r));
      status = 1;
      continue;
    }
    char hex[quarn::Key::HEX_BUFFER_SIZE];
    std::printf("%s  %s\n", key.ToHex(hex), argv[i]);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  if (std::strcmp(argv[1], "md5") == 0) return Md5(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "psv") == 0) return PsvCommand(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "config") == 0) return ConfigCommand(argc - 2, argv + 2);
  if (std::strcmp(argv[1], "manifest") == 0) return ManifestCommand(argc - 2, argv + 2);
  int (*paged)(int, char**) = nullptr;
  if (std::strcmp(argv[1], "encoding") == 0) paged = EncodingCommand;
  if (std::strcmp(argv[1], "index") == 0) paged = IndexCommand;
  if (std::strcmp(argv[1], "patch-manifest") == 0) paged = PatchManifestCommand;
  if (std::strcmp(argv[1], "bspatch") == 0) paged = BspatchCommand;
  if (paged) {
    const int status = paged(argc - 2, argv + 2);
    return status == 2 ? Usage() : status;
  }
  return Usage();
}
