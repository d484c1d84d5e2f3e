// The input is a patch of the fixed 64 KiB base of testing/content-fixtures (its seeds patch
// that base); it is applied with chunk and window sizes chosen by the input's length, into a
// 1 MiB output. Runs with -timeout=2 so that a patch that stalls the applier shows up.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "content/patch/bspatch.h"
#include "testing/content-fixtures/patch_writer.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char timeout[] = "-timeout=2";
  args.assign(*argv, *argv + *argc);
  args.push_back(timeout);  // after the caller's flags, so it wins
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn;
  static const std::vector<uint8_t> kBase = fixtures::PatchFuzzBase();
  static tzl::RefPtr<MemoryBufferHandler> base = MemoryBufferHandler::MakeCopy(kBase.data(), kBase.size());
  static const size_t kSizes[4] = {16, 17, 512, 16384};
  tzl::RefPtr<MemoryBufferHandler> patch = MemoryBufferHandler::MakeCopy(data, size);
  tzl::RefPtr<MemoryBufferHandler> out = new MemoryBufferHandler(tzl::Allocate(1 << 20), 1 << 20);
  PatchKeyedReader baseReader(base.get(), Key());
  PatchKeyedReader patchReader(patch.get(), Key());
  PatchOutputWriter writer(out.get(), Key());
  BsPatch(baseReader, patchReader, writer, kSizes[size % 4], kSizes[(size / 4) % 4]);
  return 0;
}
