#include "platform/PixelBuffer.h"

#include <new>

namespace platform {

PixelBuffer::PixelBuffer(int width, int height, PixelFormat format, std::uint8_t* data, std::size_t stride,
                         std::function<void()> release)
    : width_(width), height_(height), format_(format), data_(data), stride_(stride), release_(std::move(release)) {}

PixelBuffer::~PixelBuffer() {
  if (release_) release_();
}

PixelBufferPool::PixelBufferPool(int width, int height, PixelFormat format)
    : width_(width), height_(height), format_(format),
      // Rows aligned to 64 bytes for the SIMD converters.
      stride_((static_cast<std::size_t>(width) * PixelBuffer::bytesPerPixel(format) + 63) & ~std::size_t{63}) {}

std::shared_ptr<PixelBufferPool> PixelBufferPool::make(int width, int height, PixelFormat format, int minimumCount) {
  if (width <= 0 || height <= 0) return nullptr;
  std::shared_ptr<PixelBufferPool> pool(new PixelBufferPool(width, height, format));
  for (int i = 0; i < minimumCount; ++i) {
    std::unique_ptr<std::uint8_t[]> mem(new (std::nothrow) std::uint8_t[pool->stride_ * height]);
    if (!mem) return nullptr;
    pool->free_.push_back(std::move(mem));
  }
  return pool;
}

std::shared_ptr<PixelBuffer> PixelBufferPool::take() {
  std::unique_ptr<std::uint8_t[]> mem;
  {
    std::lock_guard g(lock_);
    if (!free_.empty()) {
      mem = std::move(free_.back());
      free_.pop_back();
    }
  }
  if (!mem) mem.reset(new (std::nothrow) std::uint8_t[stride_ * height_]);
  if (!mem) return nullptr;
  std::uint8_t* raw = mem.release();
  std::weak_ptr<PixelBufferPool> weak = weak_from_this();
  return std::make_shared<PixelBuffer>(width_, height_, format_, raw, stride_, [weak, raw] {
    std::unique_ptr<std::uint8_t[]> back(raw);
    if (auto pool = weak.lock()) {
      std::lock_guard g(pool->lock_);
      pool->free_.push_back(std::move(back));
    }
  });
}

}  // namespace platform
