// Rendering the install screen: a whole frame, and the progress bar's region alone (what a
// progress tick changes). Beside each, pixman compositing the same layers (every widget's
// pixels, text already rasterised) over the same frame, the cost of the blending alone.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "ui/draw/font.h"
#include "ui/draw/headless_target.h"
#include "ui/screens/screen.h"
#include "ui/widgets/image.h"
#include "ui/widgets/label.h"
#include "ui/widgets/widget_hooks.h"

namespace {

// Common set-up of the benchmarks. The hooks go in before the screen is loaded, and the fixed
// texts are set after RefreshText, which sets every widget's text again.
std::unique_ptr<ui::Screen> InstallScreen() {
  ui::LoadEmbeddedFonts();
  ui::SetTextHook([](const std::string& t) { return t == "{Install_Header}" ? "Corvale Installation" : t; });
  ui::SetAssetHook([](const std::string& t) { return t == "{PRODUCT_ART}" ? "corvale_background.png" : t; });
  auto screen = ui::Screen::Load("install");
  screen->RefreshText();
  screen->FindAs<ui::Label>("install_progress_text")->set_text("Installing Tessaline... (42%)");
  screen->FindAs<ui::Label>("install_zone_text")->set_text("Installing Tessaline");
  screen->FindAs<ui::Progress>("install_progress")->SetValue(0.42);
  return screen;
}

// The casts drop fractions, so the region is in whole pixels as PaintRegion takes it.
ui::IntRect BarRegion(const ui::Screen& screen) {
  const ui::Rect b = screen.Find("install_progress")->bounds();
  return {static_cast<int>(b.x), static_cast<int>(b.y), static_cast<int>(b.width), static_cast<int>(b.height)};
}

// Each visible widget painted alone on a clear frame and cut to the pixels it drew: the
// layers pixman composites.
struct Layer {
  // Owns the memory that image points into, since pixman does not copy it. Moving a Layer moves
  // just the pointer, so the image stays valid while the vector grows.
  std::unique_ptr<ui::Bitmap> pixels;
  pixman_image_t* image = nullptr;
  // The box of drawn pixels in frame coordinates; the bitmap itself has the size of the whole
  // frame.
  ui::IntRect at;
};

std::vector<Layer> Layers(const ui::Screen& screen) {
  std::vector<Layer> out;
  const ui::Rect f = screen.FrameBounds();
  for (const auto& w : screen.layers()) {
    if (!w->visible()) continue;
    Layer l;
    l.pixels = ui::Bitmap::Create(static_cast<int>(f.width), static_cast<int>(f.height));
    ui::DrawContext context(l.pixels.get());
    w->Paint(context);
    // The box starts inside out (left edge at the width, right edge at 0), so the first drawn
    // pixel sets all four edges and a blank layer keeps x0 >= x1.
    int x0 = l.pixels->width(), y0 = l.pixels->height(), x1 = 0, y1 = 0;
    for (int y = 0; y < l.pixels->height(); ++y) {
      for (int x = 0; x < l.pixels->width(); ++x) {
        // Byte 3 of a pixel is its alpha; zero counts as not drawn.
        if (l.pixels->row(y)[x * 4 + 3] == 0) continue;
        // Right and bottom edges are exclusive: a lone pixel at (5, 7) gives x 5 to 6 and y 7 to
        // 8, a box of 1 x 1.
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x + 1), y1 = std::max(y1, y + 1);
      }
    }
    if (x0 >= x1) continue;
    l.at = {x0, y0, x1 - x0, y1 - y0};
    l.image = pixman_image_create_bits(PIXMAN_a8r8g8b8, l.pixels->width(), l.pixels->height(),
                                       reinterpret_cast<uint32_t*>(l.pixels->bits()), l.pixels->width() * 4);
    out.push_back(std::move(l));
  }
  return out;
}

void BM_InstallScreenFullOwn(benchmark::State& state) {
  auto screen = InstallScreen();
  ui::HeadlessTarget target(738, 468);
  for (auto _ : state) {
    // Widgets blend over what is already there, so clearing makes the passes start from the same
    // frame.
    target.frame().Clear();
    screen->Paint(target.context());
    // Makes the compiler treat the written pixels as used, so the painting cannot be optimised
    // away.
    benchmark::ClobberMemory();
  }
}

void BM_InstallScreenFullPixman(benchmark::State& state) {
  auto screen = InstallScreen();
  std::vector<Layer> layers = Layers(*screen);
  ui::HeadlessTarget target(738, 468);
  // Wraps the target's own bits, so compositing writes straight into its frame.
  pixman_image_t* dst =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, 738, 468, reinterpret_cast<uint32_t*>(target.frame().bits()), 738 * 4);
  for (auto _ : state) {
    target.frame().Clear();
    for (const Layer& l : layers)
      pixman_image_composite32(PIXMAN_OP_OVER, l.image, nullptr, dst, 0, 0, 0, 0, 0, 0, 738, 468);
    benchmark::ClobberMemory();
  }
  pixman_image_unref(dst);
  for (Layer& l : layers) pixman_image_unref(l.image);
}

void BM_ProgressTickOwn(benchmark::State& state) {
  auto screen = InstallScreen();
  ui::HeadlessTarget target(738, 468);
  // One whole paint before timing, so that the ticks repaint the bar within a finished frame.
  screen->Paint(target.context());
  auto* bar = screen->FindAs<ui::Progress>("install_progress");
  const ui::IntRect region = BarRegion(*screen);
  double value = 0;
  for (auto _ : state) {
    // Gives the bar a new value per tick: up by 0.001, and back to 0 once it has reached 1.
    value = value >= 1 ? 0 : value + 0.001;
    bar->SetValue(value);
    screen->PaintRegion(target.context(), region);
    benchmark::ClobberMemory();
  }
  state.counters["region_px"] = region.width * region.height;
}

void BM_ProgressTickPixman(benchmark::State& state) {
  auto screen = InstallScreen();
  // Rasterised once with the bar at 0.42; the loop blends these same pixels again and never moves
  // the bar.
  std::vector<Layer> layers = Layers(*screen);
  ui::HeadlessTarget target(738, 468);
  pixman_image_t* dst =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, 738, 468, reinterpret_cast<uint32_t*>(target.frame().bits()), 738 * 4);
  const ui::IntRect r = BarRegion(*screen);
  for (auto _ : state) {
    for (int y = r.y; y < r.y + r.height; ++y) std::memset(target.frame().row(y) + r.x * 4, 0, size_t(r.width) * 4);
    for (const Layer& l : layers) {
      // The overlap of region and layer: a region from x 10 to 110 and a layer from 50 to 250 give
      // 50 to 110, so 60 pixels. Without an overlap an edge pair crosses and the layer is skipped.
      const int x0 = std::max(r.x, l.at.x), y0 = std::max(r.y, l.at.y);
      const int x1 = std::min(r.x + r.width, l.at.x + l.at.width), y1 = std::min(r.y + r.height, l.at.y + l.at.height);
      if (x0 >= x1 || y0 >= y1) continue;
      // Source and target positions are equal because the layer bitmaps are frame-sized.
      pixman_image_composite32(PIXMAN_OP_OVER, l.image, nullptr, dst, x0, y0, 0, 0, x0, y0, x1 - x0, y1 - y0);
    }
    benchmark::ClobberMemory();
  }
  state.counters["region_px"] = r.width * r.height;
  pixman_image_unref(dst);
  for (Layer& l : layers) pixman_image_unref(l.image);
}

BENCHMARK(BM_InstallScreenFullOwn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InstallScreenFullPixman)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressTickOwn)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProgressTickPixman)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
