/*
 * Converts layout members into rectangles, colours, flags and images, and float geometry into
 * pixels. Each reader builds its result in a local first and assigns the output only on success,
 * so defaults set by a widget survive a bad member.
 */
#include "ui/widgets/layout_keys.h"

#include "base/json/member_readers.h"
#include "ui/draw/image_cache.h"
#include "ui/widgets/widget_hooks.h"

namespace ui {

namespace {

// Exactly four numbers; an array holding anything else counts as the wrong type.
bool ReadFour(const json::Object& object, const std::string& name, float out[4]) {
  auto it = object.Find(name);
  if (it == object.end() || !it->element.IsArray()) return false;
  const json::Array& array = it->element.GetArray();
  if (array.Size() != 4) return false;
  // Types are checked for all four before anything is written, so a bad last entry cannot leave
  // out half filled.
  for (size_t i = 0; i < 4; ++i) {
    if (!array[i].IsNumber()) return false;
  }
  for (size_t i = 0; i < 4; ++i) out[i] = static_cast<float>(array[i].GetNumber());
  return true;
}

}  // namespace

bool ReadRect(const json::Object& object, const std::string& name, Rect& out) {
  float v[4];
  if (!ReadFour(object, name, v)) return false;
  out = {v[0], v[1], v[2], v[3]};
  return true;
}

bool ReadColor(const json::Object& object, const std::string& name, Color& out) {
  float v[4];
  if (!ReadFour(object, name, v)) return false;
  out = {v[0], v[1], v[2], v[3]};
  return true;
}

bool ReadLayout(const json::Object& object, const std::string& name, std::vector<bool>& out) {
  std::vector<bool> flags;
  auto it = object.Find(name);
  if (it == object.end() || !it->element.IsArray() || !JsonReadBoolArray(object, name, flags)) return false;
  // Pads or cuts to four: [true, true] becomes true, true, false, false.
  flags.resize(4, false);
  out = std::move(flags);
  return true;
}

bool ReadImage(const json::Object& object, const std::string& name, const Bitmap*& out) {
  std::string asset;
  if (!JsonReadString(object, name, asset)) return false;
  // Success means the name was present, not that an image was found; the old image is replaced
  // either way.
  out = LoadPngResource(TranslateAssetName(asset));
  return true;
}

int ToPixel(double value) {
  constexpr double kLimit = 1 << 24;
  // The negated test also catches NaN, which fails every ordered comparison and is the only value
  // unequal to itself. Limiting comes before the cast because converting an out-of-range double to
  // int is undefined.
  if (!(value > -kLimit)) return value != value ? 0 : -static_cast<int>(kLimit);
  if (value > kLimit) return static_cast<int>(kLimit);
  // Truncates toward zero: 2.9 gives 2 and -0.5 gives 0.
  return static_cast<int>(value);
}

IntRect ToIntRect(const Rect& r) { return {ToPixel(r.x), ToPixel(r.y), ToPixel(r.width), ToPixel(r.height)}; }

}  // namespace ui
