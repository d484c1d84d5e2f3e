// Command-line front of the content library for tests, demos and benchmarks.
//
//   quarn-tool md5 FILE...   prints "<digest>  FILE" per file, like md5sum
#include <cstdio>
#include <cstring>

#include "content/core/md5_util.h"

namespace {

int Usage() {
  std::fprintf(stderr, "usage: quarn-tool md5 FILE...\n");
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
  return Usage();
}
