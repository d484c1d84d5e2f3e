// Records how it was started: one line per argument, "arg<TAB>text<TAB>size", where size is the
// size of the file the argument names or -1. The record file is FAKE_REPORTER_RECORD; it is
// written to a temporary name and renamed, so a reader never sees half a record.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* record = getenv("FAKE_REPORTER_RECORD");
  if (!record || !*record) return 2;
  std::string temporary = std::string(record) + ".part";
  FILE* out = fopen(temporary.c_str(), "w");
  if (!out) return 3;
  for (int i = 1; i < argc; ++i) {
    struct stat st;
    long long size = stat(argv[i], &st) == 0 ? static_cast<long long>(st.st_size) : -1;
    fprintf(out, "arg\t%s\t%lld\n", argv[i], size);
  }
  fclose(out);
  return rename(temporary.c_str(), record) == 0 ? 0 : 4;
}
