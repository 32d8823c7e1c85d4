#pragma once
// Pictures as a host's screen shows them, drawn without a window system: a wallpaper of soft
// gradients with a little grain, a panel, and a terminal full of text (monospace glyphs in
// lines of code-like lengths) that scrolls by `scroll` pixels a picture. Busy enough that a
// keyframe at a fixed QP costs many times a low rate, as a real desktop does. And how near a
// decoded picture comes to the one drawn.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "kit/media/VideoDecoding.h"
#include "platform/Bgra420.h"
#include "platform/PixelBuffer.h"

namespace vztest {

inline void drawDesktop(platform::PixelBuffer& picture, int frame, int scroll = 16) {
  const int w = picture.width(), h = picture.height();
  // Glyphs: 7x12 dots in 9x18 cells, one pattern per character code.
  static const auto glyphs = [] {
    std::array<std::array<std::uint16_t, 12>, 96> g{};
    std::mt19937 rng(11);
    for (auto& glyph : g)
      for (int y = 1; y < 11; ++y) glyph[std::size_t(y)] = std::uint16_t(rng() & 0x7f);
    return g;
  }();
  auto lineText = [](int line, int column) -> int {
    // Code-like: an indent, then words and gaps, lines of varied length; 0 is a blank.
    std::uint32_t s = std::uint32_t(line) * 2654435761u;
    const int indent = int((s >> 8) % 4) * 2, length = 20 + int((s >> 12) % 90);
    if (column < indent || column >= length) return 0;
    const std::uint32_t c = (std::uint32_t(column) * 40503u + s) >> 5;
    return c % 7 == 0 ? 0 : 1 + int(c % 95);
  };
  const int termX = w / 12, termY = h / 10, termW = w * 3 / 4, termH = h * 4 / 5;
  const int cellW = 9, cellH = 18;
  std::mt19937 grain(1);  // the same grain in every picture: the wallpaper stands still
  for (int y = 0; y < h; ++y) {
    auto* px = picture.row(y);
    for (int x = 0; x < w; ++x) {
      int r, g, b;
      if (y < 28) {  // the panel, with a few icons
        const bool icon = (x % 40) > 8 && (x % 40) < 32 && y > 4 && y < 24 && x < 400;
        r = icon ? 200 - (x % 40) * 3 : 40, g = icon ? 90 + (x % 7) * 20 : 44, b = icon ? 60 + y * 4 : 52;
      } else if (x >= termX && x < termX + termW && y >= termY && y < termY + termH) {
        const int ty = y - termY + frame * scroll, tx = x - termX - 6;
        const int line = ty / cellH, column = tx / cellW, gy = ty % cellH - 3, gx = tx % cellW - 1;
        const int code = tx >= 0 ? lineText(line, column) : 0;
        const bool ink = code && gy >= 0 && gy < 12 && gx >= 0 && gx < 7 &&
                         ((glyphs[std::size_t(code)][std::size_t(gy)] >> gx) & 1);
        const int hue = (line * 13 + column / 6) % 3;
        r = ink ? (hue == 0 ? 220 : 150) : 30, g = ink ? (hue == 1 ? 210 : 190) : 32, b = ink ? 200 : 38;
      } else {  // the wallpaper
        const double u = double(x) / w, v = double(y) / h;
        r = int(60 + 80 * u + 30 * std::sin(v * 9 + u * 4));
        g = int(70 + 60 * v + 25 * std::sin(u * 13));
        b = int(120 + 70 * (1 - u) * v);
        const int n = int(grain() % 9) - 4;
        r += n, g += n, b += n;
      }
      px[x * 4 + 0] = std::uint8_t(std::clamp(b, 0, 255));
      px[x * 4 + 1] = std::uint8_t(std::clamp(g, 0, 255));
      px[x * 4 + 2] = std::uint8_t(std::clamp(r, 0, 255));
      px[x * 4 + 3] = 255;
    }
  }
}

// Types `count` characters (random 7x12 dot patterns in 9x18 cells) on one line of a terminal
// whose top left is at (x0, y0).
inline void type(platform::PixelBuffer& picture, int count, int x0, int y0) {
  for (int c = 0; c < count; ++c) {
    std::mt19937 rng(std::uint32_t(c) + 3);
    for (int y = 0; y < 12; ++y) {
      const auto dots = rng();
      for (int x = 0; x < 7; ++x) {
        auto* px = picture.row(y0 + 3 + y) + (x0 + c * 9 + 1 + x) * 4;
        const bool ink = (dots >> x) & 1;
        px[0] = ink ? 200 : 38, px[1] = ink ? 210 : 32, px[2] = ink ? 150 : 30;
      }
    }
  }
}

// Random two-colour 256x256 bitmaps tiled over the whole picture, new ones for each `seed`: the
// worst a screen can show an encoder.
inline void drawNoise(platform::PixelBuffer& picture, int seed) {
  std::mt19937 rng(std::uint32_t(seed) * 7919u + 1);
  const int w = picture.width(), h = picture.height();
  std::array<std::uint8_t, 256 * 32> bits{};
  for (int ty = 0; ty < h; ty += 256)
    for (int tx = 0; tx < w; tx += 256) {
      for (auto& b : bits) b = std::uint8_t(rng());
      for (int y = ty; y < std::min(ty + 256, h); ++y) {
        auto* px = picture.row(y);
        for (int x = tx; x < std::min(tx + 256, w); ++x) {
          const bool on = (bits[std::size_t((y - ty) * 32 + (x - tx) / 8)] >> (x % 8)) & 1;
          px[x * 4 + 0] = on ? 40 : 64, px[x * 4 + 1] = on ? 160 : 48, px[x * 4 + 2] = on ? 220 : 32;
          px[x * 4 + 3] = 255;
        }
      }
    }
}

// A picture's luma as the encoder takes it, row after row.
struct Luma {
  int width = 0;
  std::vector<std::uint8_t> samples;
  std::uint8_t at(int x, int y) const { return samples[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};
inline Luma lumaOf(const platform::PixelBuffer& picture) {
  const int w = picture.width(), h = picture.height();
  Luma luma{w, std::vector<std::uint8_t>(std::size_t(w) * h)};
  std::vector<std::uint8_t> cb(luma.samples.size() / 4), cr(cb.size());
  platform::bgraTo420(picture.data(), picture.stride(), w, h, 0, h, {luma.samples.data(), cb.data(), cr.data(), w, w / 2, w / 2});
  return luma;
}

// Luma PSNR (dB) of `decoded` against `luma` over columns x0 to x1 and rows y0 to y1, the ends
// excluded.
inline double lumaPsnr(const zuzoze::DecodedPicture& decoded, const Luma& luma, int x0, int y0, int x1, int y1) {
  double squares = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const double d = decoded.sample(0, x, y) - luma.at(x, y);
      squares += d * d;
    }
  const double samples = double(x1 - x0) * (y1 - y0);
  return 10 * std::log10(255.0 * 255.0 / std::max(squares / samples, 1e-3));
}

}  // namespace vztest
