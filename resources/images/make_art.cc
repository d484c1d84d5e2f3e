// Draws the program's art: window backgrounds, the product art, buttons in all their states,
// title-bar buttons, check boxes, radio buttons, progress bars, icons and the window icon.
//
//   make-art OUTDIR
//
// Every image comes from the shapes below in one palette, anti-aliased by signed distances
// (a one-pixel ramp at every edge), so running the program again gives the same pixels. The
// PNG files beside this source are its output; a test draws them again and compares.
//
// Text contrast (WCAG AA, at least 4.5:1 for the texts drawn on it) is designed in: white text
// on the primary button's fill, the disabled text on the disabled fill, the link and warning
// colours on the window's background. The screens' lint measures it on the rendered frames.

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// ---- colours -----------------------------------------------------------------------------

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;  // straight alpha, 0 to 1
};

constexpr Rgba Hex(uint32_t rgb, float a = 1) {
  return {((rgb >> 16) & 0xFF) / 255.0f, ((rgb >> 8) & 0xFF) / 255.0f, (rgb & 0xFF) / 255.0f, a};
}

Rgba Mix(const Rgba& x, const Rgba& y, float t) {
  t = std::clamp(t, 0.0f, 1.0f);
  return {x.r + (y.r - x.r) * t, x.g + (y.g - x.g) * t, x.b + (y.b - x.b) * t, x.a + (y.a - x.a) * t};
}

Rgba WithAlpha(Rgba c, float a) {
  c.a = a;
  return c;
}

// The palette.
namespace palette {
constexpr Rgba kBase = Hex(0x101723);     // window background, where the form texts stand
constexpr Rgba kBaseTop = Hex(0x172134);  // top of the small windows' gradient
constexpr Rgba kFooter = Hex(0x0C121B);   // footer band
constexpr Rgba kRule = Hex(0x1E2839);     // separator lines
constexpr Rgba kBorder = Hex(0x2A3852);   // window outline
constexpr Rgba kWell = Hex(0x0A0F18);     // inside of check boxes, radio buttons, bars
constexpr Rgba kControlLine = Hex(0x56688A);
constexpr Rgba kControlHover = Hex(0x8DA2C8);
constexpr Rgba kAccent = Hex(0x1863CC);       // primary fill; white text on it is 5.6:1
constexpr Rgba kAccentHover = Hex(0x1B6AD8);  // still 5.0:1 with white
constexpr Rgba kAccentDown = Hex(0x1453AD);
constexpr Rgba kAccentLight = Hex(0x78B4FF);  // focus rings
constexpr Rgba kAccentBright = Hex(0x3FA0FF);
constexpr Rgba kDisabled = Hex(0x232C3D);  // the disabled text 0x8C99AE on it is 4.8:1
constexpr Rgba kDisabledLine = Hex(0x303C52);
constexpr Rgba kSecondary = Hex(0x1A2436);
constexpr Rgba kSecondaryHover = Hex(0x223049);
constexpr Rgba kSecondaryDown = Hex(0x141C2B);
constexpr Rgba kSecondaryLine = Hex(0x3C4C69);
constexpr Rgba kSecondaryLineHover = Hex(0x5A6F94);
constexpr Rgba kWarning = Hex(0xFF9F43);
constexpr Rgba kLink = Hex(0x5CB0FF);
constexpr Rgba kClose = Hex(0xC9362E);
constexpr Rgba kWhite = Hex(0xFFFFFF);
// The emblem's three faces.
constexpr Rgba kFaceTop = Hex(0x9CCBFF);
constexpr Rgba kFaceLeft = Hex(0x3F8EF2);
constexpr Rgba kFaceRight = Hex(0x1D5FC2);
}  // namespace palette

// ---- canvas ------------------------------------------------------------------------------

struct Canvas {
  int width, height;
  std::vector<float> px;  // premultiplied r, g, b, a

  Canvas(int w, int h) : width(w), height(h), px(size_t(w) * h * 4, 0.0f) {}

  // Paints colour(x, y) with coverage(x, y) over what is there; both take pixel centres.
  void Paint(const std::function<float(float, float)>& coverage, const std::function<Rgba(float, float)>& colour) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const float cx = x + 0.5f, cy = y + 0.5f;
        const float cov = coverage(cx, cy);
        if (cov <= 0) continue;
        const Rgba c = colour(cx, cy);
        const float a = c.a * std::min(cov, 1.0f);
        float* p = &px[(size_t(y) * width + x) * 4];
        p[0] = c.r * a + p[0] * (1 - a);
        p[1] = c.g * a + p[1] * (1 - a);
        p[2] = c.b * a + p[2] * (1 - a);
        p[3] = a + p[3] * (1 - a);
      }
    }
  }
  void Paint(const std::function<float(float, float)>& coverage, const Rgba& colour) {
    Paint(coverage, [&](float, float) { return colour; });
  }
  // Multiplies the alpha (and the premultiplied colour) by mask(x, y): cut-outs, fades.
  void Mask(const std::function<float(float, float)>& mask) {
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const float m = std::clamp(mask(x + 0.5f, y + 0.5f), 0.0f, 1.0f);
        float* p = &px[(size_t(y) * width + x) * 4];
        for (int i = 0; i < 4; ++i) p[i] *= m;
      }
    }
  }
};

bool WritePng(const Canvas& canvas, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return false;
  }
  png_init_io(png, file);
  png_set_compression_level(png, 9);
  png_set_IHDR(png, info, canvas.width, canvas.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<uint8_t> row(size_t(canvas.width) * 4);
  auto byte = [](float v) { return static_cast<uint8_t>(std::lround(std::clamp(v, 0.0f, 1.0f) * 255)); };
  for (int y = 0; y < canvas.height; ++y) {
    for (int x = 0; x < canvas.width; ++x) {
      const float* p = &canvas.px[(size_t(y) * canvas.width + x) * 4];
      const float a = p[3];
      uint8_t* o = &row[size_t(x) * 4];
      o[3] = byte(a);
      // Straight colour; a pixel that ends up fully transparent keeps no colour.
      if (o[3] == 0) {
        o[0] = o[1] = o[2] = 0;
      } else {
        o[0] = byte(p[0] / a);
        o[1] = byte(p[1] / a);
        o[2] = byte(p[2] / a);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::fclose(file) == 0;
}

// ---- shapes: signed distances in pixels, negative inside ---------------------------------

float Coverage(float distance) { return std::clamp(0.5f - distance, 0.0f, 1.0f); }

float RoundRect(float px, float py, float x, float y, float w, float h, float r) {
  const float cx = x + w / 2, cy = y + h / 2;
  const float qx = std::fabs(px - cx) - (w / 2 - r), qy = std::fabs(py - cy) - (h / 2 - r);
  const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float Circle(float px, float py, float cx, float cy, float r) { return std::hypot(px - cx, py - cy) - r; }

// A line from (ax, ay) to (bx, by) with round ends, `width` thick.
float Segment(float px, float py, float ax, float ay, float bx, float by, float width) {
  const float dx = bx - ax, dy = by - ay;
  const float t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0f, 1.0f);
  return std::hypot(px - (ax + dx * t), py - (ay + dy * t)) - width / 2;
}

struct Point {
  float x, y;
};

// Any simple polygon.
float Polygon(float px, float py, const std::vector<Point>& v) {
  float d = 1e9f;
  bool inside = false;
  for (size_t i = 0, j = v.size() - 1; i < v.size(); j = i++) {
    const float ex = v[j].x - v[i].x, ey = v[j].y - v[i].y;
    const float wx = px - v[i].x, wy = py - v[i].y;
    const float t = std::clamp((wx * ex + wy * ey) / (ex * ex + ey * ey), 0.0f, 1.0f);
    d = std::min(d, std::hypot(wx - ex * t, wy - ey * t));
    if ((v[i].y > py) != (v[j].y > py) && px < (v[j].x - v[i].x) * (py - v[i].y) / (v[j].y - v[i].y) + v[i].x) {
      inside = !inside;
    }
  }
  return inside ? -d : d;
}

float Stroke(float distance, float width) { return std::fabs(distance) - width / 2; }

float SmoothStep(float a, float b, float x) {
  const float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// Deterministic noise for stars and ridges.
uint32_t Hash(uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352dU;
  x ^= x >> 15;
  x *= 0x846ca68bU;
  x ^= x >> 16;
  return x;
}
float Random(uint32_t seed) { return (Hash(seed) & 0xFFFFFF) / float(0x1000000); }

float ValueNoise(float x, uint32_t seed) {
  const float i = std::floor(x), f = x - i;
  const float a = Random(seed * 7919u + uint32_t(int(i) + 100000)),
              b = Random(seed * 7919u + uint32_t(int(i) + 100001));
  const float s = f * f * (3 - 2 * f);
  return a + (b - a) * s;
}

// Fractal noise: 0 to 1.
float Fbm(float x, float scale, uint32_t seed) {
  float sum = 0, amp = 0.5f, freq = 1 / scale, norm = 0;
  for (int o = 0; o < 5; ++o) {
    sum += amp * ValueNoise(x * freq, seed + o * 31u);
    norm += amp;
    amp *= 0.5f;
    freq *= 2.1f;
  }
  return sum / norm;
}

// A mountain ridge line, 0 to 1: rolling ground with sharper peaks folded into it.
float Ridge(float x, float scale, uint32_t seed) {
  const float peaks = 1 - std::fabs(2 * Fbm(x, scale * 1.3f, seed + 1000) - 1);
  return 0.5f * Fbm(x, scale, seed) + 0.5f * peaks * peaks;
}

// ---- pieces used by several images --------------------------------------------------------

// The window: rounded, with a one-pixel outline and a faint highlight along the top edge.
void WindowShape(Canvas& c, float radius, const std::function<Rgba(float, float)>& fill) {
  const float w = float(c.width), h = float(c.height);
  c.Paint([&](float x, float y) { return Coverage(RoundRect(x, y, 0, 0, w, h, radius)); }, fill);
  c.Paint(
      [&](float x, float y) { return Coverage(Stroke(RoundRect(x, y, 0.5f, 0.5f, w - 1, h - 1, radius - 0.5f), 1)); },
      palette::kBorder);
  c.Paint(
      [&](float x, float y) {
        if (y > radius) return 0.0f;
        return Coverage(Stroke(RoundRect(x, y, 1.5f, 1.5f, w - 3, h - 3, radius - 1.5f), 1)) * 0.5f;
      },
      WithAlpha(palette::kWhite, 0.06f));
}

// A horizontal band from y0 to the bottom, inside the window's outline.
void Footer(Canvas& c, float y0, float radius) {
  const float w = float(c.width), h = float(c.height);
  c.Paint(
      [&](float x, float y) {
        if (y < y0) return 0.0f;
        return Coverage(RoundRect(x, y, 1, 1, w - 2, h - 2, radius - 1));
      },
      palette::kFooter);
  c.Paint([&](float x, float y) { return (y >= y0 && y < y0 + 1 && x > 1 && x < w - 1) ? 1.0f : 0.0f; },
          palette::kRule);
}

// The platform's emblem: a hexagon of three rhombi (a tessellated cube).
void Emblem(Canvas& c, float cx, float cy, float radius) {
  auto corner = [&](int k) {
    const float a = float(M_PI) / 180 * (-90 + 60 * k);
    return Point{cx + radius * std::cos(a), cy + radius * std::sin(a)};
  };
  const Point top = corner(0), upper_right = corner(1), lower_right = corner(2), bottom = corner(3),
              lower_left = corner(4), upper_left = corner(5), centre{cx, cy};
  const float gap = std::max(0.5f, radius / 24);
  const std::vector<Point> faces[3] = {{top, upper_right, centre, upper_left},
                                       {centre, bottom, lower_left, upper_left},
                                       {upper_right, lower_right, bottom, centre}};
  const Rgba colours[3] = {palette::kFaceTop, palette::kFaceLeft, palette::kFaceRight};
  for (int f = 0; f < 3; ++f) {
    const auto& face = faces[f];
    c.Paint([&](float x, float y) { return Coverage(Polygon(x, y, face) + gap); },
            [&](float, float y) { return Mix(colours[f], palette::kWhite, (cy - y) / radius * 0.12f); });
  }
}

// A push button's plate: rounded, a vertical gradient, an outline, a light top edge.
struct Plate {
  Rgba fill, line;
  float shade = 0.06f;      // how much lighter the top is than the bottom
  bool focus_ring = false;  // a ring inside the edge
  Rgba ring = palette::kAccentLight;
};

void DrawPlate(Canvas& c, const Plate& p, float radius) {
  const float w = float(c.width), h = float(c.height);
  c.Paint([&](float x, float y) { return Coverage(RoundRect(x, y, 0, 0, w, h, radius)); },
          [&](float, float y) {
            const float t = y / h;
            return Mix(Mix(p.fill, palette::kWhite, p.shade), Mix(p.fill, Hex(0x000000), p.shade), t);
          });
  c.Paint(
      [&](float x, float y) { return Coverage(Stroke(RoundRect(x, y, 0.5f, 0.5f, w - 1, h - 1, radius - 0.5f), 1)); },
      p.line);
  c.Paint(
      [&](float x, float y) {
        if (y > h / 2) return 0.0f;
        return Coverage(Stroke(RoundRect(x, y, 1.5f, 1.5f, w - 3, h - 3, radius - 1.5f), 1)) * (1 - y / (h / 2));
      },
      WithAlpha(palette::kWhite, 0.10f));
  if (p.focus_ring) {
    c.Paint([&](float x, float y) { return Coverage(Stroke(RoundRect(x, y, 1, 1, w - 2, h - 2, radius - 1), 2)); },
            p.ring);
  }
}

// ---- the images ----------------------------------------------------------------------------

using Writer = std::function<bool(const Canvas&, const char*)>;

void Backgrounds(const Writer& write) {
  {
    Canvas c(408, 108);
    WindowShape(c, 10, [](float, float y) { return Mix(palette::kBaseTop, palette::kBase, y / 108); });
    Emblem(c, 42, 50, 18);
    write(c, "bg_small_window.png");
  }
  {
    Canvas c(428, 343);
    WindowShape(c, 10, [](float, float y) { return Mix(palette::kBaseTop, palette::kBase, SmoothStep(0, 72, y)); });
    Emblem(c, 34, 31, 11);
    c.Paint([](float x, float y) { return (y >= 62 && y < 63 && x >= 25 && x < 403) ? 1.0f : 0.0f; }, palette::kRule);
    Footer(c, 270, 10);
    write(c, "bg_language_select.png");
  }
  {
    Canvas c(738, 468);
    WindowShape(c, 12, [](float, float) { return palette::kBase; });
    Footer(c, 392, 12);
    write(c, "install_back.png");
  }
}

// The product art: a valley at dusk under a rising moon, a keep on the middle ridge and a few
// ravens; its lower part fades into the window's background so the header reads on it.
void ProductArt(const Writer& write) {
  const int w = 738, h = 236;
  Canvas c(w, h);
  const float horizon = 168;
  // Sky.
  c.Paint([](float, float) { return 1.0f; },
          [&](float x, float y) {
            const float t = y / horizon;
            Rgba sky = Mix(Hex(0x0A1230), Hex(0x1E2B55), SmoothStep(0.0f, 0.6f, t));
            sky = Mix(sky, Hex(0x4B3E6E), SmoothStep(0.5f, 0.9f, t));
            sky = Mix(sky, Hex(0xB8664F), SmoothStep(0.8f, 1.05f, t) * 0.85f);
            // Warm glow where the sun went down.
            const float glow = std::exp(-std::pow((x - 470) / 230, 2.0f) - std::pow((y - horizon + 20) / 60, 2.0f));
            return Mix(sky, Hex(0xF0A060), glow * 0.75f);
          });
  // Stars, fewer and fainter towards the horizon.
  for (uint32_t i = 0; i < 170; ++i) {
    const float sx = Random(i * 3 + 1) * w, sy = Random(i * 3 + 2) * (horizon - 40);
    const float size = 0.35f + Random(i * 3 + 3) * 0.75f;
    const float fade = 1 - sy / (horizon - 30);
    const float bright = (0.35f + 0.65f * Random(i * 5 + 7)) * fade;
    c.Paint(
        [&](float x, float y) {
          const float d = std::hypot(x - sx, y - sy);
          return d > 3 ? 0.0f : std::exp(-d * d / (2 * size * size)) * bright;
        },
        Hex(0xE8F0FF));
  }
  // The moon with its halo, away from the title-bar buttons.
  const float mx = 575, my = 62, mr = 24;
  c.Paint([&](float x, float y) { return std::exp(-std::pow(Circle(x, y, mx, my, mr) / 38, 2.0f)) * 0.35f; },
          Hex(0xC9D8FF));
  c.Paint([&](float x, float y) { return Coverage(Circle(x, y, mx, my, mr)); },
          [&](float x, float y) {
            const float shade = std::clamp(((x - mx) + (y - my)) / (2 * mr), -1.0f, 1.0f);
            const float spots = Fbm(x * 1.7f + y * 2.3f, 9, 77) * 0.12f;
            return Mix(Hex(0xF4F1E6), Hex(0xC7CCD8), shade * 0.35f + 0.2f + spots);
          });
  // Ridges from far to near, each hazier than the one in front of it.
  struct RidgeLayer {
    float base, amplitude, scale;
    uint32_t seed;
    Rgba colour;
    float haze;
  };
  const RidgeLayer ridges[] = {
      {150, 34, 120, 11, Hex(0x3A4674), 0.35f},
      {170, 38, 90, 23, Hex(0x27315A), 0.25f},
      {188, 34, 70, 37, Hex(0x182140), 0.12f},
      {208, 26, 55, 51, Hex(0x101826), 0.0f},
  };
  for (const RidgeLayer& r : ridges) {
    auto top = [&](float x) { return r.base - r.amplitude * Ridge(x, r.scale, r.seed); };
    // Mist rising above the ridge.
    c.Paint(
        [&](float x, float y) {
          const float d = top(x) - y;
          return d < 0 ? 0.0f : std::exp(-d / 14) * 0.28f * (0.6f + r.haze);
        },
        Hex(0x8A7FA8));
    c.Paint(
        [&](float x, float y) {
          // Four samples across the pixel for a smooth edge.
          float cov = 0;
          for (int s = 0; s < 4; ++s) cov += std::clamp(y + 0.5f - top(x - 0.375f + 0.25f * s), 0.0f, 1.0f);
          return cov / 4;
        },
        [&](float, float y) { return Mix(r.colour, Hex(0x06090F), SmoothStep(r.base - 40, float(h), y) * 0.4f); });
  }
  // The keep on the third ridge.
  {
    const float kx = 196, ground = 188 - 34 * Ridge(196, 70, 37) + 6;
    const Rgba keep = Hex(0x141C36);
    std::vector<std::vector<Point>> parts = {
        // Crag.
        {{kx - 46, ground + 8}, {kx - 30, ground - 6}, {kx + 26, ground - 8}, {kx + 50, ground + 8}},
        // Walls and towers.
        {{kx - 30, ground - 4}, {kx - 30, ground - 28}, {kx + 28, ground - 28}, {kx + 28, ground - 4}},
        {{kx - 36, ground - 4}, {kx - 36, ground - 44}, {kx - 22, ground - 44}, {kx - 22, ground - 4}},
        {{kx - 38, ground - 44}, {kx - 29, ground - 60}, {kx - 20, ground - 44}},
        {{kx - 6, ground - 20}, {kx - 6, ground - 62}, {kx + 10, ground - 62}, {kx + 10, ground - 20}},
        {{kx - 8, ground - 62}, {kx + 2, ground - 84}, {kx + 12, ground - 62}},
        {{kx + 20, ground - 4}, {kx + 20, ground - 38}, {kx + 32, ground - 38}, {kx + 32, ground - 4}},
        {{kx + 18, ground - 38}, {kx + 26, ground - 51}, {kx + 34, ground - 38}},
    };
    for (const auto& part : parts) {
      c.Paint([&](float x, float y) { return Coverage(Polygon(x, y, part)); }, keep);
    }
    // Battlements along the wall.
    for (int i = 0; i < 6; ++i) {
      const float bx = kx - 20 + i * 7;
      c.Paint([&](float x, float y) { return Coverage(RoundRect(x, y, bx, ground - 32, 4, 5, 0.5f)); }, keep);
    }
    // Lit windows.
    const Point windows[] = {{kx + 2, ground - 50}, {kx - 29, ground - 34}, {kx + 26, ground - 28}};
    for (const Point& p : windows) {
      c.Paint([&](float x, float y) { return std::exp(-std::pow(Circle(x, y, p.x, p.y, 1) / 4, 2.0f)) * 0.5f; },
              Hex(0xFFB561));
      c.Paint([&](float x, float y) { return Coverage(RoundRect(x, y, p.x - 1, p.y - 2, 2, 4, 0.8f)); }, Hex(0xFFD08A));
    }
  }
  // Ravens crossing the moon's side of the sky.
  const Point ravens[] = {{508, 44}, {530, 58}, {496, 70}, {640, 92}, {660, 80}};
  const float spans[] = {9, 7, 6, 5, 4.5f};
  for (int i = 0; i < 5; ++i) {
    const float bx = ravens[i].x, by = ravens[i].y, s = spans[i];
    c.Paint(
        [&](float x, float y) {
          const float d = std::min({Segment(x, y, bx - s, by - s * 0.45f, bx - s * 0.4f, by - s * 0.1f, 1.4f),
                                    Segment(x, y, bx - s * 0.4f, by - s * 0.1f, bx, by + s * 0.12f, 1.6f),
                                    Segment(x, y, bx, by + s * 0.12f, bx + s * 0.4f, by - s * 0.1f, 1.6f),
                                    Segment(x, y, bx + s * 0.4f, by - s * 0.1f, bx + s, by - s * 0.45f, 1.4f)});
          return Coverage(d);
        },
        Hex(0x0B0F1E));
  }
  // Into the window's background: darker from the middle down, the base colour at the bottom.
  c.Paint([](float, float y) { return SmoothStep(118, float(236), y) * 0.97f + (y > 232 ? 0.03f : 0.0f); },
          palette::kBase);
  // A little darkness behind the title-bar buttons.
  c.Paint([&](float x, float y) { return std::exp(-std::pow((x - 708) / 60, 2.0f) - std::pow(y / 30, 2.0f)) * 0.35f; },
          Hex(0x05070D));
  // The window's rounded top corners and outline.
  c.Mask([&](float x, float y) { return Coverage(RoundRect(x, y, 0, 0, float(w), float(h) + 40, 12)); });
  c.Paint(
      [&](float x, float y) { return Coverage(Stroke(RoundRect(x, y, 0.5f, 0.5f, w - 1.0f, h + 40.0f, 11.5f), 1)); },
      palette::kBorder);
  write(c, "corvale_background.png");
}

void Buttons(const Writer& write) {
  using namespace palette;
  struct Look {
    const char* name;
    Plate plate;
  };
  const Look primary[] = {
      {"btn_primary_normal.png", {kAccent, Hex(0x0F4C9E)}},
      {"btn_primary_over.png", {kAccentHover, Hex(0x3C86E8), 0.08f}},
      {"btn_primary_down.png", {kAccentDown, Hex(0x0E438C), 0.03f}},
      {"btn_primary_focused.png", {kAccent, Hex(0x0F4C9E), 0.06f, true, Hex(0xB9D8FF)}},
      {"btn_primary_disabled.png", {kDisabled, kDisabledLine, 0.03f}},
      {"btn_primary_disabled_focused.png", {kDisabled, kDisabledLine, 0.03f, true, Hex(0x6F7E99)}},
  };
  for (const Look& l : primary) {
    Canvas c(150, 40);
    DrawPlate(c, l.plate, 6);
    write(c, l.name);
  }
  const Look secondary[] = {
      {"btn_secondary_small_normal.png", {kSecondary, kSecondaryLine}},
      {"btn_secondary_small_over.png", {kSecondaryHover, kSecondaryLineHover, 0.07f}},
      {"btn_secondary_small_down.png", {kSecondaryDown, kSecondaryLine, 0.02f}},
      {"btn_secondary_small_focused.png", {kSecondary, kSecondaryLine, 0.06f, true, kAccentLight}},
      {"btn_secondary_small_disabled.png", {kDisabled, kDisabledLine, 0.02f}},
      {"btn_secondary_small_disabled_focused.png", {kDisabled, kDisabledLine, 0.02f, true, Hex(0x6F7E99)}},
  };
  for (const Look& l : secondary) {
    Canvas c(120, 34);
    DrawPlate(c, l.plate, 5);
    write(c, l.name);
  }
}

void TitleBarButtons(const Writer& write) {
  const float w = 21, h = 19, cx = w / 2, cy = h / 2;
  auto cross = [&](float x, float y) {
    return Coverage(std::min(Segment(x, y, cx - 4, cy - 4, cx + 4, cy + 4, 1.5f),
                             Segment(x, y, cx + 4, cy - 4, cx - 4, cy + 4, 1.5f)));
  };
  auto dash = [&](float x, float y) {
    return Coverage(Segment(x, y, cx - 4.5f, cy + 0.5f, cx + 4.5f, cy + 0.5f, 1.5f));
  };
  auto plate = [&](float x, float y) { return Coverage(RoundRect(x, y, 0, 0, w, h, 4)); };
  {
    Canvas c(21, 19);
    c.Paint(cross, WithAlpha(palette::kWhite, 0.78f));
    write(c, "btn_win_close_normal.png");
  }
  {
    Canvas c(21, 19);
    c.Paint(plate, palette::kClose);
    c.Paint(cross, palette::kWhite);
    write(c, "btn_win_close_hover.png");
  }
  {
    Canvas c(21, 19);
    c.Paint(dash, WithAlpha(palette::kWhite, 0.78f));
    write(c, "btn_win_minimize_normal.png");
  }
  {
    Canvas c(21, 19);
    c.Paint(plate, WithAlpha(palette::kWhite, 0.16f));
    c.Paint(dash, palette::kWhite);
    write(c, "btn_win_minimize_hover.png");
  }
}

using Shape = std::function<float(float, float)>;

// The three backgrounds of a check box or a radio button: normal, hovered and focused. outline
// (offset, width) is the control's edge moved inwards by offset (outwards when negative).
void ControlBackgrounds(const Writer& write, const Shape& fill, const std::function<Shape(float, float)>& outline,
                        const char* normal, const char* hovered, const char* focused) {
  using namespace palette;
  {
    Canvas c(18, 18);
    c.Paint(fill, kWell);
    c.Paint(outline(0, 1.5f), kControlLine);
    write(c, normal);
  }
  {
    Canvas c(18, 18);
    c.Paint(fill, Hex(0x131B2A));
    c.Paint(outline(0, 1.5f), kControlHover);
    write(c, hovered);
  }
  {
    Canvas c(18, 18);
    c.Paint(fill, kWell);
    c.Paint(outline(-0.5f, 1.5f), kAccentLight);
    c.Paint(outline(1.25f, 1.0f), WithAlpha(kAccentLight, 0.35f));
    write(c, focused);
  }
}

void Selectables(const Writer& write) {
  using namespace palette;
  const float s = 18, cx = s / 2, cy = s / 2;
  auto box = [=](float inset) -> Shape {
    return [=](float x, float y) {
      return Coverage(RoundRect(x, y, inset, inset, s - 2 * inset, s - 2 * inset, 4 - inset));
    };
  };
  // The box's edge runs 1.25 pixels inside the image.
  auto box_line = [=](float offset, float width) -> Shape {
    const float inset = 1.25f + offset;
    return [=](float x, float y) {
      return Coverage(Stroke(RoundRect(x, y, inset, inset, s - 2 * inset, s - 2 * inset, 4 - inset), width));
    };
  };
  auto disc = [=](float r) -> Shape { return [=](float x, float y) { return Coverage(Circle(x, y, cx, cy, r)); }; };
  // The ring's edge has a radius of 7.75 pixels.
  auto ring = [=](float offset, float width) -> Shape {
    return [=](float x, float y) { return Coverage(Stroke(Circle(x, y, cx, cy, 7.75f - offset), width)); };
  };
  ControlBackgrounds(write, box(1), box_line, "btn_chk_box.png", "btn_chk_box_hover.png", "btn_chk_box_focused.png");
  ControlBackgrounds(write, disc(8), ring, "radiobutton_bg.png", "radiobutton_bg_hover.png",
                     "radiobutton_bg_focused.png");
  {
    // Drawn over the box when ticked: the accent fill with a white tick.
    Canvas c(18, 18);
    c.Paint(box(1), kAccent);
    c.Paint(box_line(0, 1.5f), Hex(0x3C86E8));
    c.Paint(
        [](float x, float y) {
          return Coverage(
              std::min(Segment(x, y, 4.8f, 9.2f, 7.6f, 12.0f, 2.0f), Segment(x, y, 7.6f, 12.0f, 13.2f, 5.8f, 2.0f)));
        },
        kWhite);
    write(c, "btn_chk_mark.png");
  }
  {
    // Drawn over the background: a smaller accent disc, so the background's ring (and its
    // focused look) still shows around it.
    Canvas c(18, 18);
    c.Paint(disc(6), kAccent);
    c.Paint(disc(2.6f), kWhite);
    write(c, "radiobutton_selection.png");
  }
}

void ProgressBars(const Writer& write) {
  using namespace palette;
  auto bar = [&](int w, int h, const char* empty_name, const char* full_name) {
    const float r = h / 2.0f;
    auto capsule = [=](float x, float y) { return Coverage(RoundRect(x, y, 0, 0, float(w), float(h), r)); };
    {
      Canvas c(w, h);
      c.Paint(capsule, [&](float, float y) { return Mix(Hex(0x070B12), Hex(0x1A2436), y / h); });
      c.Paint([=](float x,
                  float y) { return Coverage(Stroke(RoundRect(x, y, 0.5f, 0.5f, w - 1.0f, h - 1.0f, r - 0.5f), 1)); },
              WithAlpha(kBorder, 0.9f));
      write(c, empty_name);
    }
    {
      Canvas c(w, h);
      c.Paint(capsule, [&](float x, float y) {
        const Rgba along = Mix(kAccent, kAccentBright, x / w);
        return Mix(Mix(along, kWhite, 0.18f), along, SmoothStep(0, float(h), y * 1.4f));
      });
      write(c, full_name);
    }
  };
  bar(658, 10, "progressbar_large_empty.png", "progressbar_large_full.png");
  bar(308, 6, "progressbar_small_empty.png", "progressbar_small_full.png");
  {
    // The glow at the fill's front: the same in every row, so it fits bars of any height.
    Canvas c(40, 10);
    c.Paint([](float x, float) { return std::pow(x / 40, 2.2f) * 0.6f; }, Hex(0xE6F2FF));
    write(c, "progressbar_lead.png");
  }
}

void Icons(const Writer& write) {
  using namespace palette;
  {
    // Warning: an orange disc with a dark exclamation mark.
    Canvas c(16, 16);
    c.Paint([](float x, float y) { return Coverage(Circle(x, y, 8, 8, 7.5f)); }, kWarning);
    c.Paint(
        [](float x, float y) {
          return Coverage(std::min(Segment(x, y, 8, 4.2f, 8, 9.0f, 2.0f), Circle(x, y, 8, 11.8f, 1.2f)));
        },
        Hex(0x1A1205));
    write(c, "img_deny.png");
  }
  {
    // External link: a box with an arrow out of its corner, in the link colour.
    Canvas c(12, 12);
    c.Paint(
        [](float x, float y) {
          const float box = Stroke(RoundRect(x, y, 1, 3, 8, 8, 1.5f), 1.3f);
          const float corner = RoundRect(x, y, 5.5f, -1, 8, 6.5f, 0);  // left open for the arrow
          return Coverage(std::max(box, -corner));
        },
        kLink);
    c.Paint(
        [](float x, float y) {
          return Coverage(
              std::min({Segment(x, y, 5.2f, 6.8f, 10.6f, 1.4f, 1.3f), Segment(x, y, 7.0f, 1.4f, 10.6f, 1.4f, 1.3f),
                        Segment(x, y, 10.6f, 1.4f, 10.6f, 5.0f, 1.3f)}));
        },
        kLink);
    write(c, "img_link.png");
  }
  {
    // The window icon: the emblem on a dark rounded square.
    Canvas c(64, 64);
    c.Paint([](float x, float y) { return Coverage(RoundRect(x, y, 2, 2, 60, 60, 13)); },
            [](float, float y) { return Mix(Hex(0x1E2A44), kBase, y / 64); });
    c.Paint([](float x, float y) { return Coverage(Stroke(RoundRect(x, y, 2.5f, 2.5f, 59, 59, 12.5f), 1)); }, kBorder);
    Emblem(c, 32, 32.5f, 20);
    write(c, "app_icon.png");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-art OUTDIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  const Writer write = [&](const Canvas& c, const char* name) {
    const bool written = WritePng(c, dir + "/" + name);
    if (!written) std::fprintf(stderr, "make-art: cannot write %s/%s\n", dir.c_str(), name);
    ok = ok && written;
    return written;
  };
  Backgrounds(write);
  ProductArt(write);
  Buttons(write);
  TitleBarButtons(write);
  Selectables(write);
  ProgressBars(write);
  Icons(write);
  return ok ? 0 : 1;
}
