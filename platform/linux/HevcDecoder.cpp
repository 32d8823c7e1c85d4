#include <algorithm>
#include <cstring>
#include <thread>

#include "platform/linux/Handles.h"
#include "kit/media/HEVCFormat.h"
#include "kit/protocol/ByteWriter.h"
#include "platform/VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace platform {

using zuzoze::ByteView;
using zuzoze::Bytes;
using zuzoze::DecodeResult;
using zuzoze::DecodeStatus;
using zuzoze::DecodedPicture;
using zuzoze::PictureFormat;
using zuzoze::VideoFormatDescription;

namespace {

int nalType(const Bytes& nal) { return nal.empty() ? -1 : (nal[0] >> 1) & 0x3F; }

struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

// A context for the HEVC decoder fed the parameter sets as hvcC extradata.
// Returns the open context, or null with `status` set.
Context openContext(const std::vector<Bytes>& parameterSets, int threads, int& status) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
  if (!codec) {
    status = AVERROR_DECODER_NOT_FOUND;
    return nullptr;
  }
  Context ctx(avcodec_alloc_context3(codec));
  if (!ctx) {
    status = AVERROR(ENOMEM);
    return nullptr;
  }
  const Bytes config = hevcConfigurationRecord(parameterSets);
  ctx->extradata = static_cast<std::uint8_t*>(av_mallocz(config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!ctx->extradata) {
    status = AVERROR(ENOMEM);
    return nullptr;
  }
  std::memcpy(ctx->extradata, config.data(), config.size());
  ctx->extradata_size = static_cast<int>(config.size());
  ctx->thread_count = threads;
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  // Report damaged pictures as errors instead of concealing them: the
  // pipeline then waits for a keyframe.
  ctx->err_recognition = AV_EF_EXPLODE;
  status = avcodec_open2(ctx.get(), codec, nullptr);
  if (status < 0) return nullptr;
  return ctx;
}

AVPixelFormat avFormat(PictureFormat f) {
  switch (f) {
    case PictureFormat::yuv420p: return AV_PIX_FMT_YUV420P;
    case PictureFormat::yuv444p: return AV_PIX_FMT_YUV444P;
    case PictureFormat::yuv420p10: return AV_PIX_FMT_YUV420P10LE;
    case PictureFormat::yuv444p10: return AV_PIX_FMT_YUV444P10LE;
  }
  return AV_PIX_FMT_YUV420P;
}

class HevcDecoder final : public zuzoze::VideoDecoder {
 public:
  HevcDecoder(Context ctx, PictureFormat output) : ctx_(std::move(ctx)), output_(output) {}

  DecodeResult decode(ByteView accessUnit) override {
    if (accessUnit.empty()) return {DecodeStatus::failed, nullptr};
    platform::UniqueAVPacket owned{av_packet_alloc()};
    AVPacket* packet = owned.get();
    if (!packet) return {DecodeStatus::failed, nullptr};
    int ret = av_new_packet(packet, static_cast<int>(accessUnit.size()));
    if (ret == 0) {
      std::memcpy(packet->data, accessUnit.data(), accessUnit.size());
      ret = avcodec_send_packet(ctx_.get(), packet);
    }
    owned.reset();
    if (ret == AVERROR_EOF || ret == AVERROR(EINVAL)) return {DecodeStatus::invalidSession, nullptr};
    if (ret < 0) return drainAfterError();

    DecodeResult result;
    Frame frame(av_frame_alloc());
    while (true) {
      ret = avcodec_receive_frame(ctx_.get(), frame.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
      if (ret < 0) return {DecodeStatus::failed, nullptr};
      if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags) {
        result.status = DecodeStatus::failed;
        result.picture.reset();
      } else if (result.status == DecodeStatus::ok) {
        result.picture = picture(frame.get());
        if (!result.picture) result.status = DecodeStatus::failed;
      }
      av_frame_unref(frame.get());
    }
    return result;
  }

 private:
  // After a refused packet nothing of it may come out later.
  DecodeResult drainAfterError() {
    Frame frame(av_frame_alloc());
    while (avcodec_receive_frame(ctx_.get(), frame.get()) == 0) av_frame_unref(frame.get());
    return {DecodeStatus::failed, nullptr};
  }

  std::shared_ptr<const DecodedPicture> picture(AVFrame* decoded) {
    const AVPixelFormat want = avFormat(output_);
    Frame out;
    if (decoded->format == want) {
      out.reset(av_frame_clone(decoded));
      if (!out) return nullptr;
    } else {
      sws_.reset(sws_getCachedContext(sws_.release(), decoded->width, decoded->height,
                                      static_cast<AVPixelFormat>(decoded->format), decoded->width, decoded->height,
                                      want, SWS_POINT, nullptr, nullptr, nullptr));
      out.reset(av_frame_alloc());
      if (!sws_ || !out) return nullptr;
      out->format = want;
      out->width = decoded->width;
      out->height = decoded->height;
      if (av_frame_get_buffer(out.get(), 0) < 0) return nullptr;
      sws_scale(sws_.get(), decoded->data, decoded->linesize, 0, decoded->height, out->data, out->linesize);
    }
    auto pic = std::make_shared<DecodedPicture>();
    pic->width = out->width;
    pic->height = out->height;
    pic->format = output_;
    for (std::size_t p = 0; p < 3; ++p) {
      pic->planes[p] = out->data[p];
      pic->strides[p] = out->linesize[p];
    }
    pic->owner = std::shared_ptr<AVFrame>(out.release(), FrameFree{});
    return pic;
  }

  Context ctx_;
  PictureFormat output_;
  platform::UniqueSwsContext sws_;
};

class HevcDecoderFactory final : public zuzoze::VideoDecoderFactory {
 public:
  std::optional<VideoFormatDescription> describe(const std::vector<Bytes>& parameterSets) override {
    bool vps = false, sps = false, pps = false;
    for (const Bytes& set : parameterSets) {
      if (set.size() < 2) return std::nullopt;
      vps |= nalType(set) == 32;
      sps |= nalType(set) == 33;
      pps |= nalType(set) == 34;
    }
    if (!vps || !sps || !pps) return std::nullopt;
    int status = 0;
    Context ctx = openContext(parameterSets, 1, status);
    // The decoder reads the stream's size, sampling and colour from the first
    // SPS it takes; without one they stay unset.
    if (!ctx || ctx->width <= 0 || ctx->height <= 0 || ctx->pix_fmt == AV_PIX_FMT_NONE) return std::nullopt;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(ctx->pix_fmt);
    if (!desc) return std::nullopt;
    VideoFormatDescription d;
    d.parameterSets = parameterSets;
    d.width = ctx->width;
    d.height = ctx->height;
    d.bitDepth = desc->comp[0].depth;
    d.chromaFormat = desc->nb_components < 3 ? 0 : desc->log2_chroma_w == 0 ? 3 : desc->log2_chroma_h == 0 ? 2 : 1;
    d.transferCharacteristics = ctx->color_trc;
    return d;
  }

  zuzoze::DecoderCreation create(const VideoFormatDescription& description, PictureFormat output) override {
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 16u));
    int status = 0;
    Context ctx = openContext(description.parameterSets, threads, status);
    if (!ctx) return {nullptr, status};
    return {std::make_unique<HevcDecoder>(std::move(ctx), output), 0};
  }

  std::string name() const override { return "libavcodec"; }
};

}  // namespace

Bytes hevcConfigurationRecord(const std::vector<Bytes>& parameterSets) {
  // Profile, tier and level come from the SPS's profile-tier-level block.
  Bytes ptl(12, 0);
  for (const Bytes& set : parameterSets) {
    if (nalType(set) != 33) continue;
    const Bytes rbsp = zuzoze::removeEmulationPrevention(set);
    if (rbsp.size() >= 3 + 12) std::copy(rbsp.begin() + 3, rbsp.begin() + 15, ptl.begin());
    break;
  }
  zuzoze::ByteWriter w(64);
  w.u8(1);  // configurationVersion
  w.bytes(ptl);
  w.u16(0xF000);  // min_spatial_segmentation_idc 0
  w.u8(0xFC);     // parallelismType 0
  w.u8(0xFD);     // chroma_format_idc (informative)
  w.u8(0xF8);     // bit depths (informative)
  w.u8(0xF8);
  w.u16(0);       // avgFrameRate
  w.u8(0x0F);     // constantFrameRate 0, one temporal layer, nested, lengthSizeMinusOne 3
  std::vector<int> types;
  for (const Bytes& set : parameterSets) {
    if (std::find(types.begin(), types.end(), nalType(set)) == types.end()) types.push_back(nalType(set));
  }
  w.u8(static_cast<std::uint8_t>(types.size()));
  for (int type : types) {
    const auto count = std::count_if(parameterSets.begin(), parameterSets.end(),
                                     [&](const Bytes& set) { return nalType(set) == type; });
    w.u8(static_cast<std::uint8_t>(0x80 | (type & 0x3F)));  // array_completeness
    w.u16(static_cast<std::uint16_t>(count));
    for (const Bytes& set : parameterSets) {
      if (nalType(set) != type) continue;
      w.u16(static_cast<std::uint16_t>(set.size()));
      w.bytes(set);
    }
  }
  return w.take();
}

std::unique_ptr<zuzoze::VideoDecoderFactory> makeHevcDecoderFactory() {
  return std::make_unique<HevcDecoderFactory>();
}

}  // namespace platform
