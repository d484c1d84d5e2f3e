// pe-fixtures corpus DIR: writes synthetic Portable Executable files with certificate tables
// (valid and broken ones) into DIR, the seed corpus of the certificate-table reader's fuzz target.
#include <cstdio>
#include <cstring>

#include "testing/pe-fixtures/pe_fixtures.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::strcmp(argv[1], "corpus") != 0) {
    std::fprintf(stderr, "usage: pe-fixtures corpus DIR\n");
    return 2;
  }
  if (!pe_fixtures::WriteCorpus(argv[2])) {
    std::fprintf(stderr, "pe-fixtures: cannot write into %s\n", argv[2]);
    return 1;
  }
  return 0;
}
