#include "platform/Bgra420.h"

namespace platform {
namespace {

// BT.709 in 16-bit fixed point, scaled to video range (luma 16-235, chroma 16-240).
constexpr double kr = 0.2126, kb = 0.0722, kg = 1 - kr - kb;
constexpr int fixed(double v) { return int(v * 65536 + (v >= 0 ? 0.5 : -0.5)); }
constexpr double lumaScale = 219.0 / 255, cbScale = 224.0 / 255 / (2 * (1 - kb)),
                 crScale = 224.0 / 255 / (2 * (1 - kr));
constexpr int yR = fixed(kr * lumaScale), yG = fixed(kg * lumaScale), yB = fixed(kb * lumaScale);
// Each chroma row sums to zero, so that greys have no colour at all.
constexpr int cbR = fixed(-kr * cbScale), cbB = fixed((1 - kb) * cbScale), cbG = -cbR - cbB;
constexpr int crR = fixed((1 - kr) * crScale), crB = fixed(-kb * crScale), crG = -crR - crB;

inline std::uint8_t luma(const std::uint8_t* p) {
  return std::uint8_t((yR * p[2] + yG * p[1] + yB * p[0] + (16 << 16) + (1 << 15)) >> 16);
}
// From the sums of 2^shift pixels' components.
inline std::uint8_t cb(int r, int g, int b, int shift) {
  return std::uint8_t((cbR * r + cbG * g + cbB * b + (128 << (16 + shift)) + (1 << (15 + shift))) >> (16 + shift));
}
inline std::uint8_t cr(int r, int g, int b, int shift) {
  return std::uint8_t((crR * r + crG * g + crB * b + (128 << (16 + shift)) + (1 << (15 + shift))) >> (16 + shift));
}

// Two rows into two luma rows and one chroma row each, `pairs` pixel pairs. Plain loops the
// compiler vectorises; built once for AVX2 and once for any x86-64. (Not under ThreadSanitizer:
// the choice between the two runs while the program loads, before its runtime is up.)
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
__attribute__((target_clones("avx2", "default")))
#endif
void rowPair(const std::uint8_t* __restrict a, const std::uint8_t* __restrict b, int pairs, std::uint8_t* __restrict ya,
             std::uint8_t* __restrict yb, std::uint8_t* __restrict u, std::uint8_t* __restrict v) {
  for (int x = 0; x < pairs; ++x) {
    const std::uint8_t* p = a + 8 * x;
    const std::uint8_t* q = b + 8 * x;
    ya[2 * x] = luma(p);
    ya[2 * x + 1] = luma(p + 4);
    yb[2 * x] = luma(q);
    yb[2 * x + 1] = luma(q + 4);
    const int sb = p[0] + p[4] + q[0] + q[4], sg = p[1] + p[5] + q[1] + q[5], sr = p[2] + p[6] + q[2] + q[6];
    u[x] = cb(sr, sg, sb, 2);
    v[x] = cr(sr, sg, sb, 2);
  }
}

}  // namespace

void bgraTo420(const std::uint8_t* bgra, std::size_t stride, int width, int height, int fromRow, int toRow,
               const Planes420& out) {
  const int pairs = width / 2;
  for (int y = fromRow; y < toRow; y += 2) {
    const std::uint8_t* a = bgra + stride * std::size_t(y);
    // An odd last row pairs with itself.
    const std::uint8_t* b = y + 1 < height ? a + stride : a;
    std::uint8_t* ya = out.y + std::size_t(out.yStride) * std::size_t(y);
    std::uint8_t* yb = y + 1 < height ? ya + out.yStride : ya;
    std::uint8_t* u = out.cb + std::size_t(out.cbStride) * std::size_t(y / 2);
    std::uint8_t* v = out.cr + std::size_t(out.crStride) * std::size_t(y / 2);
    rowPair(a, b, pairs, ya, yb, u, v);
    if (width % 2) {
      // An odd last column: its two pixels are the chroma sample's whole block.
      const std::uint8_t* p = a + 4 * std::size_t(width - 1);
      const std::uint8_t* q = b + 4 * std::size_t(width - 1);
      ya[width - 1] = luma(p);
      yb[width - 1] = luma(q);
      u[pairs] = cb(p[2] + q[2], p[1] + q[1], p[0] + q[0], 1);
      v[pairs] = cr(p[2] + q[2], p[1] + q[1], p[0] + q[0], 1);
    }
  }
}

}  // namespace platform
