#pragma once
// One picture in memory, shared between a capture source, the encoder and previews.
// Buffers come from a PixelBufferPool and go back to it when the last holder drops them,
// so a running stream allocates nothing per frame.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace platform {

enum class PixelFormat : std::uint32_t {
  bgra8 = 0x42475241,    // 'BGRA': packed 8-bit B, G, R, A (little-endian 0xAARRGGBB words)
  rgba64 = 0x52476841,   // 'RGhA': packed 16-bit R, G, B, A, for HDR pictures
};

// Colour tags carried with a picture (what the encoder writes into its VUI).
enum class ColourTags { srgb, bt2100pq };

class PixelBuffer {
 public:
  PixelBuffer(int width, int height, PixelFormat format, std::uint8_t* data, std::size_t stride,
              std::function<void()> release);
  ~PixelBuffer();
  PixelBuffer(const PixelBuffer&) = delete;
  PixelBuffer& operator=(const PixelBuffer&) = delete;

  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat format() const { return format_; }
  std::uint8_t* data() { return data_; }
  const std::uint8_t* data() const { return data_; }
  std::size_t stride() const { return stride_; }
  std::uint8_t* row(int y) { return data_ + stride_ * static_cast<std::size_t>(y); }
  const std::uint8_t* row(int y) const { return data_ + stride_ * static_cast<std::size_t>(y); }
  ColourTags tags = ColourTags::srgb;

  static int bytesPerPixel(PixelFormat f) { return f == PixelFormat::rgba64 ? 8 : 4; }

 private:
  int width_, height_;
  PixelFormat format_;
  std::uint8_t* data_;
  std::size_t stride_;
  std::function<void()> release_;
};

// A pool of same-sized buffers in ordinary memory. Thread-safe; the pool may be dropped while
// buffers it gave out are still held (they free themselves then).
class PixelBufferPool : public std::enable_shared_from_this<PixelBufferPool> {
 public:
  static std::shared_ptr<PixelBufferPool> make(int width, int height, PixelFormat format, int minimumCount = 4);
  // A buffer from the pool (a new one when all are in use); null only when out of memory.
  std::shared_ptr<PixelBuffer> take();
  int width() const { return width_; }
  int height() const { return height_; }
  PixelFormat format() const { return format_; }

 private:
  PixelBufferPool(int width, int height, PixelFormat format);
  int width_, height_;
  PixelFormat format_;
  std::size_t stride_;
  std::mutex lock_;
  std::vector<std::unique_ptr<std::uint8_t[]>> free_;
};

}  // namespace platform
