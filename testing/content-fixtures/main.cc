// content-fixtures KIND FILE: writes a sample of one content-network format.
// content-fixtures zbsdiff BASE TARGET PATCH: writes a binary patch from BASE to TARGET.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "testing/content-fixtures/fixtures.h"
#include "testing/content-fixtures/patch_writer.h"

namespace {

bool ReadAll(const char* path, fixtures::Bytes* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out->assign(std::istreambuf_iterator<char>(in), {});
  return !in.bad();
}

// content-fixtures zbsdiff BASE TARGET PATCH: a patch of our own from BASE to TARGET.
int Zbsdiff(char** argv) {
  fixtures::Bytes base, target;
  if (!ReadAll(argv[0], &base) || !ReadAll(argv[1], &target)) {
    std::fprintf(stderr, "content-fixtures: cannot read %s or %s\n", argv[0], argv[1]);
    return 1;
  }
  const fixtures::Bytes patch = fixtures::MakeZbsdiff(base, target);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(patch.data()), static_cast<std::streamsize>(patch.size()));
  if (!out) {
    std::fprintf(stderr, "content-fixtures: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "zbsdiff") == 0) return Zbsdiff(argv + 2);
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: content-fixtures versions|cdns|installation|build-config|cdn-config|keyring|pangolin|"
                 "install-manifest|encoding-table|archive-index|patch-manifest|zbsdiff FILE\n"
                 "       content-fixtures zbsdiff BASE TARGET PATCH\n");
    return 2;
  }
  if (!fixtures::WriteSample(argv[1], argv[2])) {
    std::fprintf(stderr, "content-fixtures: cannot write %s to %s\n", argv[1], argv[2]);
    return 1;
  }
  return 0;
}
