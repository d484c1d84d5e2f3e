// Command-line front of the content library for tests, demos and benchmarks.
//
//   quarn-tool md5 FILE...   prints "<digest>  FILE" per file, like md5sum
//   quarn-tool psv FILE      the rows of a versions, cdns, installation-info or other table
//   quarn-tool config build|cdn FILE   the keys and sizes of a configuration
//   quarn-tool manifest FILE [--tags QUERY]   the entries of an install manifest (selected)
#include <cstdio>
#include <cstring>

#include "content/core/md5_util.h"
#include "testing/quarn-tool/formats_commands.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: quarn-tool md5 FILE...\n"
               "       quarn-tool psv FILE\n"
               "       quarn-tool config build|cdn FILE\n"
               "       quarn-tool manifest FILE [--tags QUERY]\n");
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
  return Usage();
}
