// Source-over of a 1000 x 600 premultiplied bitmap onto another: our blending beside pixman's
// compositing (PIXMAN_OP_OVER) on the same buffers.
#include <benchmark/benchmark.h>
#include <pixman.h>

#include <random>

#include "ui/draw/bitmap.h"

namespace {

constexpr int kWidth = 1000, kHeight = 600;

// A source with every kind of pixel a skin has: opaque, clear and partly transparent runs.
void FillSource(ui::Bitmap& bm) {
  std::mt19937 rng(1);
  for (int y = 0; y < bm.height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(bm.row(y));
    for (int x = 0; x < bm.width(); ++x) {
      int band = (x / 50 + y / 40) % 3;
      uint32_t a = band == 0 ? 255 : band == 1 ? 0 : rng() % 256;
      uint32_t c = a ? rng() % (a + 1) : 0;
      row[x] = a << 24 | c << 16 | (c / 2) << 8 | (c / 3);
    }
  }
}

void FillDest(ui::Bitmap& bm) {
  for (int y = 0; y < bm.height(); ++y) {
    auto* row = reinterpret_cast<uint32_t*>(bm.row(y));
    for (int x = 0; x < bm.width(); ++x) row[x] = 0xFF000000u | uint32_t(x * 7 + y) % 0xFFFFFFu;
  }
}

// The argument is the constant alpha: 255 for plain OVER, 183 for text and faded images.
void BM_OverOwn(benchmark::State& state) {
  const auto alpha = static_cast<uint8_t>(state.range(0));
  auto src = ui::Bitmap::Create(kWidth, kHeight), dst = ui::Bitmap::Create(kWidth, kHeight);
  FillSource(*src);
  FillDest(*dst);
  ui::DrawContext ctx(dst.get());
  for (auto _ : state) {
    ui::AlphaBlend(ctx, {0, 0, kWidth, kHeight}, *src, {0, 0, kWidth, kHeight}, alpha);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4);
}

void BM_OverPixman(benchmark::State& state) {
  const auto alpha = static_cast<uint16_t>(state.range(0));
  auto src = ui::Bitmap::Create(kWidth, kHeight), dst = ui::Bitmap::Create(kWidth, kHeight);
  FillSource(*src);
  FillDest(*dst);
  pixman_image_t* s =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, reinterpret_cast<uint32_t*>(src->bits()), kWidth * 4);
  pixman_image_t* d =
      pixman_image_create_bits(PIXMAN_a8r8g8b8, kWidth, kHeight, reinterpret_cast<uint32_t*>(dst->bits()), kWidth * 4);
  // A constant alpha is a solid mask; full alpha needs none.
  pixman_color_t k = {0, 0, 0, static_cast<uint16_t>(alpha * 257)};
  pixman_image_t* m = alpha == 255 ? nullptr : pixman_image_create_solid_fill(&k);
  for (auto _ : state) {
    pixman_image_composite32(PIXMAN_OP_OVER, s, m, d, 0, 0, 0, 0, 0, 0, kWidth, kHeight);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * int64_t{kWidth} * kHeight * 4);
  if (m) pixman_image_unref(m);
  pixman_image_unref(s);
  pixman_image_unref(d);
}

BENCHMARK(BM_OverOwn)->Arg(255)->Arg(183)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverPixman)->Arg(255)->Arg(183)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
