/*
 * Looks a PNG up by name under one lock, decodes it on first use and then returns the same
 * pointer.
 */
#include "ui/draw/image_cache.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/resources/resource_file.h"
#include "ui/draw/png_decoder.h"

namespace ui {

const Bitmap* LoadPngResource(std::string_view name) {
  // Neither object is deleted, so returned pointers outlive static destruction.
  static std::mutex* mutex = new std::mutex;
  // Keys are case-sensitive: two spellings are decoded separately.
  static auto* cache = new std::map<std::string, std::unique_ptr<Bitmap>, std::less<>>;
  std::lock_guard<std::mutex> lock(*mutex);
  auto it = cache->find(name);
  if (it != cache->end()) return it->second.get();
  std::string_view data;
  if (!platform::resources::OwnResource("PNG", name, &data)) return nullptr;
  CReadFromBuffer reader(data.data(), data.size());
  auto& slot = (*cache)[std::string(name)];
  slot = LoadPngBitmap(reader);
  return slot.get();
}

}  // namespace ui
