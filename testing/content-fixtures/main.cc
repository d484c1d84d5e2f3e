// content-fixtures KIND FILE: writes a sample of one content-network format.
#include <cstdio>

#include "testing/content-fixtures/fixtures.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: content-fixtures versions|cdns|installation|build-config|cdn-config|keyring|pangolin|"
                 "install-manifest FILE\n");
    return 2;
  }
  if (!fixtures::WriteSample(argv[1], argv[2])) {
    std::fprintf(stderr, "content-fixtures: cannot write %s to %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
