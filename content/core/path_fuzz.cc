// Paths from outside text: parsing round-trips through the rendered form, and normalising a
// relative text against a base never climbs out of the base nor leaves a ".." component.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "content/core/path.h"
#include "content/core/path_ops.h"

namespace {

bool HasDotDotComponent(std::string_view text) {
  size_t start = 0;
  for (;;) {
    size_t end = text.find('/', start);
    std::string_view c = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (c == "..") return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  quarn::Path path(text);
  if (path.IsValid()) {
    const std::string rendered = path.ToString();
    quarn::Path again(rendered);
    if (!(again == path) || again.ToString() != rendered) abort();
    quarn::Path joined = quarn::Path::Join(quarn::Path("base/dir"), path);
    if (joined.IsValid() && joined.NumComponents() < path.NumComponents()) abort();
  }

  // Normalising works on NUL-terminated text.
  const std::string relative(text.c_str());
  char out[quarn::PathOps::MAX_PATH_LENGTH];
  if (char* r = quarn::PathOps::Normalize("/game/base", out, relative.c_str())) {
    std::string_view result(r);
    if (result != "/game/base" && result.substr(0, 11) != "/game/base/") abort();
    if (HasDotDotComponent(result)) abort();
    if (result.size() >= quarn::PathOps::MAX_PATH_LENGTH) abort();
  }
  std::string inPlace = relative;
  if (char* r = quarn::PathOps::NormalizeInPlace(inPlace.data(), false)) {
    if (HasDotDotComponent(r)) abort();
    if (std::strlen(r) > relative.size()) abort();
  }
  return 0;
}
