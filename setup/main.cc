#include <cstdio>
#include <cstring>

#include "setup/version.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s\n", Wickstart::kVersionString);
      return 0;
    }
  }
  std::printf("Corvale Setup %s\n", Wickstart::kVersionString);
  return 0;
}
