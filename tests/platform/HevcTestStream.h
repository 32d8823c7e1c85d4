#pragma once
// Test and benchmark helper: short HEVC streams made with libavcodec's libx265
// encoder from synthetic pictures whose sample values are known, cut into
// what a host puts in its video frames (parameter sets, length-prefixed access
// units). Header-only so that benchmarks can use it as well.
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kit/protocol/Bytes.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
}

namespace hevc_test {

using zuzoze::Bytes;

struct Stream {
  int width = 0;
  int height = 0;
  std::vector<Bytes> parameterSets;  // VPS, SPS, PPS without start codes
  std::vector<Bytes> accessUnits;    // NAL units with 4-byte big-endian lengths
  std::vector<bool> keyframes;
};

// The picture of frame n: luma 40 on the left half and 200 on the right, with
// a 32x32 block of 120 moving 8 pixels per frame along the top; Cb 90 above
// the middle and 170 below; Cr 60 on the left half and 190 on the right.
inline int lumaAt(int n, int x, int y, int width) {
  if (y < 32 && x >= 8 * n && x < 8 * n + 32) return 120;
  return x < width / 2 ? 40 : 200;
}
inline int cbAt(int y, int height) { return y < height / 2 ? 90 : 170; }
inline int crAt(int x, int width) { return x < width / 2 ? 60 : 190; }

// Splits an Annex B byte run at its start codes.
inline std::vector<Bytes> splitAnnexB(const std::uint8_t* data, std::size_t size) {
  std::vector<Bytes> nals;
  std::size_t i = 0, start = std::string::npos;
  while (i + 3 <= size) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && data[end - 1] == 0) --end;
        nals.emplace_back(data + start, data + end);
      }
      i += 3;
      start = i;
    } else {
      ++i;
    }
  }
  if (start != std::string::npos && start < size) nals.emplace_back(data + start, data + size);
  return nals;
}

inline int nalType(const Bytes& nal) { return (nal[0] >> 1) & 0x3F; }

inline Bytes lengthPrefixed(const std::vector<Bytes>& nals) {
  Bytes out;
  for (const Bytes& nal : nals) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                 static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), nal.begin(), nal.end());
  }
  return out;
}

inline void check(int ret, const char* what) {
  if (ret < 0) throw std::runtime_error(std::string("hevc test stream: ") + what + " failed (" + std::to_string(ret) + ")");
}

// `fullChroma` makes a Main 4:4:4 stream, else Main 4:2:0. Only the first
// frame is a keyframe.
// A panning texture over the whole picture, for benchmarks that want a
// picture in motion everywhere.
inline int movingAt(int n, int x, int y) { return (((x + 6 * n) * 7) ^ ((y + 2 * n) * 13)) & 0xFF; }

// `pq` tags the stream's VUI with the SMPTE ST 2084 transfer (an HDR stream);
// `moving` uses movingAt for every plane instead of the test picture.
inline Stream encode(int width, int height, int frames, bool fullChroma, const char* preset = "ultrafast",
                     bool pq = false, bool moving = false) {
  const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
  if (!codec) throw std::runtime_error("hevc test stream: no libx265 encoder");
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  ctx->width = width;
  ctx->height = height;
  ctx->time_base = {1, 60};
  ctx->framerate = {60, 1};
  ctx->pix_fmt = fullChroma ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P;
  ctx->gop_size = 100000;
  ctx->max_b_frames = 0;
  ctx->bit_rate = moving ? 20'000'000 : 8'000'000;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (pq) {
    ctx->color_trc = AVCOL_TRC_SMPTE2084;
    ctx->color_primaries = AVCOL_PRI_BT2020;
    ctx->colorspace = AVCOL_SPC_BT2020_NCL;
  }
  av_opt_set(ctx->priv_data, "preset", preset, 0);
  av_opt_set(ctx->priv_data, "tune", "zerolatency", 0);
  av_opt_set(ctx->priv_data, "x265-params", "log-level=error:frame-threads=1:scenecut=0:keyint=100000:min-keyint=100000", 0);
  check(avcodec_open2(ctx, codec, nullptr), "opening libx265");

  Stream s;
  s.width = width;
  s.height = height;
  for (Bytes& nal : splitAnnexB(ctx->extradata, static_cast<std::size_t>(ctx->extradata_size))) {
    if (nalType(nal) >= 32 && nalType(nal) <= 34) s.parameterSets.push_back(std::move(nal));
  }
  AVFrame* frame = av_frame_alloc();
  frame->format = ctx->pix_fmt;
  frame->width = width;
  frame->height = height;
  check(av_frame_get_buffer(frame, 0), "allocating a frame");
  AVPacket* packet = av_packet_alloc();
  auto drain = [&] {
    while (avcodec_receive_packet(ctx, packet) == 0) {
      std::vector<Bytes> nals;
      for (Bytes& nal : splitAnnexB(packet->data, static_cast<std::size_t>(packet->size))) {
        if (nalType(nal) < 32 || nalType(nal) > 34) nals.push_back(std::move(nal));
      }
      s.accessUnits.push_back(lengthPrefixed(nals));
      s.keyframes.push_back((packet->flags & AV_PKT_FLAG_KEY) != 0);
      av_packet_unref(packet);
    }
  };
  const int cw = fullChroma ? width : width / 2, ch = fullChroma ? height : height / 2;
  for (int n = 0; n < frames; ++n) {
    check(av_frame_make_writable(frame), "making a frame writable");
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        frame->data[0][y * frame->linesize[0] + x] =
            static_cast<std::uint8_t>(moving ? movingAt(n, x, y) : lumaAt(n, x, y, width));
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        frame->data[1][y * frame->linesize[1] + x] =
            static_cast<std::uint8_t>(moving ? movingAt(n, y, x) / 2 + 64 : cbAt(y * height / ch, height));
        frame->data[2][y * frame->linesize[2] + x] =
            static_cast<std::uint8_t>(moving ? movingAt(n, x + 3, y) / 2 + 64 : crAt(x * width / cw, width));
      }
    }
    frame->pts = n;
    check(avcodec_send_frame(ctx, frame), "encoding");
    drain();
  }
  check(avcodec_send_frame(ctx, nullptr), "flushing");
  drain();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&ctx);
  return s;
}

}  // namespace hevc_test
