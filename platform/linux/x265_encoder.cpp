// HEVC encoding with libx265 used directly (its libavcodec wrapper runs several frame threads
// under zerolatency, which adds frames of delay, and cannot change the bitrate while running).
#include <x265.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <thread>

#include "platform/HevcEncoder.h"

namespace platform {
namespace {

struct ParamDeleter {
  const x265_api* api;
  void operator()(x265_param* p) const { api->param_free(p); }
};
struct EncoderDeleter {
  const x265_api* api;
  void operator()(x265_encoder* e) const { api->encoder_close(e); }
};
struct SwsDeleter {
  void operator()(SwsContext* c) const { sws_freeContext(c); }
};

AVPixelFormat sourceFormat(PixelFormat f) {
  return f == PixelFormat::rgba64 ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_BGRA;
}

void appendNal(std::vector<std::uint8_t>& out, const std::uint8_t* payload, std::uint32_t size) {
  // x265 writes Annex B start codes; the stream format wants a 4-byte length instead.
  std::size_t skip = 0;
  if (size >= 4 && payload[0] == 0 && payload[1] == 0 && payload[2] == 0 && payload[3] == 1) skip = 4;
  else if (size >= 3 && payload[0] == 0 && payload[1] == 0 && payload[2] == 1) skip = 3;
  std::uint32_t n = size - static_cast<std::uint32_t>(skip);
  out.push_back(static_cast<std::uint8_t>(n >> 24));
  out.push_back(static_cast<std::uint8_t>(n >> 16));
  out.push_back(static_cast<std::uint8_t>(n >> 8));
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), payload + skip, payload + size);
}

std::vector<std::uint8_t> rawNal(const std::uint8_t* payload, std::uint32_t size) {
  std::vector<std::uint8_t> v;
  appendNal(v, payload, size);
  v.erase(v.begin(), v.begin() + 4);
  return v;
}

class X265Encoder final : public HevcEncoder {
 public:
  X265Encoder(const HevcConfig& c, const x265_api* api) : config_(c), api_(api), param_(nullptr, {api}), encoder_(nullptr, {api}) {}

  bool open(std::string& error) {
    param_.reset(api_->param_alloc());
    if (!param_) return error = "x265 could not allocate parameters", false;
    x265_param* p = param_.get();
    if (api_->param_default_preset(p, "ultrafast", "zerolatency") < 0)
      return error = "x265 preset ultrafast/zerolatency refused", false;
    const int depth = config_.hdr ? 10 : 8;
    p->internalBitDepth = depth;
    p->internalCsp = config_.fullChroma ? X265_CSP_I444 : X265_CSP_I420;
    p->sourceWidth = config_.width;
    p->sourceHeight = config_.height;
    p->fpsNum = static_cast<std::uint32_t>(std::max(1, config_.fps));
    p->fpsDenom = 1;
    p->frameNumThreads = 1;  // one frame in flight: no pipeline delay
    p->bframes = 0;
    p->lookaheadDepth = 0;
    p->keyframeMax = -1;  // infinite GOP: keyframes only on request
    p->keyframeMin = 0;
    p->scenecutThreshold = 0;
    p->bOpenGOP = 0;
    p->bRepeatHeaders = 1;  // parameter sets in front of every keyframe
    p->bEmitInfoSEI = 0;
    p->bEnableAccessUnitDelimiters = 0;
    p->logLevel = X265_LOG_ERROR;
    if (config_.threads > 0) {
      pools_ = std::to_string(config_.threads);
      p->numaPools = pools_.c_str();
    }
    p->vui.bEnableVideoSignalTypePresentFlag = 1;
    p->vui.videoFormat = 5;
    p->vui.bEnableVideoFullRangeFlag = 0;
    p->vui.bEnableColorDescriptionPresentFlag = 1;
    if (config_.hdr) {
      p->vui.colorPrimaries = 9;           // BT.2020
      p->vui.transferCharacteristics = 16; // SMPTE ST 2084 (PQ)
      p->vui.matrixCoeffs = 9;             // BT.2020 non-constant
    } else {
      p->vui.colorPrimaries = 1;  // BT.709
      p->vui.transferCharacteristics = 1;
      p->vui.matrixCoeffs = 1;
    }
    applyRate(p, config_.bitrate);
    bitrate_ = config_.bitrate;
    const char* profile = config_.fullChroma ? (config_.hdr ? "main444-10" : "main444-8") : (config_.hdr ? "main10" : "main");
    profile_ = profile;
    if (api_->param_apply_profile(p, profile) < 0) return error = std::string("x265 profile ") + profile + " unavailable", false;
    encoder_.reset(api_->encoder_open(p));
    if (!encoder_) return error = "x265 could not open the encoder", false;
    // Read back what the encoder really runs with.
    api_->encoder_parameters(encoder_.get(), p);

    const AVPixelFormat dst = config_.fullChroma ? (config_.hdr ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P)
                                                 : (config_.hdr ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P);
    dstFormat_ = dst;
    bytesPerSample_ = depth > 8 ? 2 : 1;
    const int cw = config_.fullChroma ? config_.width : (config_.width + 1) / 2;
    const int ch = config_.fullChroma ? config_.height : (config_.height + 1) / 2;
    planeStride_[0] = ((config_.width * bytesPerSample_) + 63) & ~63;
    planeStride_[1] = planeStride_[2] = ((cw * bytesPerSample_) + 63) & ~63;
    plane_[0].resize(static_cast<std::size_t>(planeStride_[0]) * config_.height);
    plane_[1].resize(static_cast<std::size_t>(planeStride_[1]) * ch);
    plane_[2].resize(static_cast<std::size_t>(planeStride_[2]) * ch);
    return true;
  }

  bool encode(const PixelBuffer& picture, bool forceKeyframe, std::vector<HevcOutput>& out) override {
    if (picture.width() != config_.width || picture.height() != config_.height) {
      status_ = -1;
      return false;
    }
    if (!convert(picture)) {
      status_ = -2;
      return false;
    }
    if (pendingBitrate_ > 0) {
      const bool lower = pendingBitrate_ < bitrate_;
      if (pendingBitrate_ == bitrate_) {
        pendingBitrate_ = 0;
      } else if (lower || forceKeyframe || ++pendingFrames_ >= 5 * std::max(1, config_.fps)) {
        if (!reopen(pendingBitrate_)) return false;
        pendingBitrate_ = 0;
        forceKeyframe = true;
      }
    }
    x265_picture pic;
    api_->picture_init(param_.get(), &pic);
    pic.bitDepth = bytesPerSample_ == 2 ? 10 : 8;
    pic.colorSpace = param_->internalCsp;
    for (int i = 0; i < 3; ++i) {
      pic.planes[i] = plane_[i].data();
      pic.stride[i] = planeStride_[i];
    }
    pic.pts = frames_++;
    pic.sliceType = forceKeyframe || frames_ == 1 ? X265_TYPE_IDR : X265_TYPE_AUTO;
    x265_nal* nals = nullptr;
    std::uint32_t count = 0;
    x265_picture picOut;
    api_->picture_init(param_.get(), &picOut);
    int r = api_->encoder_encode(encoder_.get(), &nals, &count, &pic, &picOut);
    if (r < 0) {
      status_ = r;
      return false;
    }
    if (r == 0 || count == 0) return true;
    HevcOutput frame;
    frame.isKeyframe = IS_X265_TYPE_I(picOut.sliceType);
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto type = nals[i].type;
      if (type == NAL_UNIT_VPS || type == NAL_UNIT_SPS || type == NAL_UNIT_PPS) {
        if (frame.isKeyframe) frame.parameterSets.push_back(rawNal(nals[i].payload, nals[i].sizeBytes));
      } else {
        appendNal(frame.accessUnit, nals[i].payload, nals[i].sizeBytes);
      }
    }
    out.push_back(std::move(frame));
    return true;
  }

  // libx265 3.5 takes a rate change through encoder_reconfig without acting on it (measured:
  // frame sizes stay at the old rate), so a new rate reopens the encoder, which starts with an
  // IDR picture. A lower rate applies at the next picture; a higher one waits for a keyframe the
  // caller asks for anyway, or at most five seconds, so ramping up costs few keyframes.
  bool setBitrate(std::int64_t bps) override {
    pendingBitrate_ = bps;
    pendingFrames_ = 0;
    return true;
  }

  int lastStatus() const override { return status_; }

  bool reopen(std::int64_t bps) {
    encoder_.reset();
    applyRate(param_.get(), bps);
    encoder_.reset(api_->encoder_open(param_.get()));
    if (!encoder_) {
      status_ = -3;
      return false;
    }
    api_->encoder_parameters(encoder_.get(), param_.get());
    bitrate_ = bps;
    return true;
  }
  int frameThreads() const override { return param_->frameNumThreads; }

  std::string describe() const override {
    const x265_param* p = param_.get();
    return "x265 " + std::string(api_->version_str) + " " + profile_ + " " + std::to_string(p->sourceWidth) + "x" +
           std::to_string(p->sourceHeight) + "@" + std::to_string(p->fpsNum) + ", frame threads " +
           std::to_string(p->frameNumThreads) + ", b-frames " + std::to_string(p->bframes) + ", lookahead " +
           std::to_string(p->lookaheadDepth) + ", keyint " + std::to_string(p->keyframeMax) + ", abr " +
           std::to_string(p->rc.bitrate) + " kbit/s, vbv " + std::to_string(p->rc.vbvMaxBitrate) + "/" +
           std::to_string(p->rc.vbvBufferSize) + " kbit";
  }

 private:
  static void applyRate(x265_param* p, std::int64_t bps) {
    const int kbps = static_cast<int>(std::clamp<std::int64_t>(bps / 1000, 1, 2'000'000));
    p->rc.rateControlMode = X265_RC_ABR;
    p->rc.bitrate = kbps;
    // At most 1.5x the average rate in any one second.
    p->rc.vbvMaxBitrate = kbps + kbps / 2;
    p->rc.vbvBufferSize = kbps + kbps / 2;
  }

  bool convert(const PixelBuffer& picture) {
    const AVPixelFormat src = sourceFormat(picture.format());
    if (!sws_ || src != swsSource_) {
      sws_.reset(sws_getContext(config_.width, config_.height, src, config_.width, config_.height, dstFormat_,
                                SWS_POINT, nullptr, nullptr, nullptr));
      if (!sws_) return false;
      swsSource_ = src;
      const int cs = config_.hdr ? SWS_CS_BT2020 : SWS_CS_ITU709;
      sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(cs), 1, sws_getCoefficients(cs), 0, 0, 1 << 16,
                               1 << 16);
    }
    const std::uint8_t* srcPlanes[1] = {picture.data()};
    const int srcStride[1] = {static_cast<int>(picture.stride())};
    std::uint8_t* dst[3] = {plane_[0].data(), plane_[1].data(), plane_[2].data()};
    return sws_scale(sws_.get(), srcPlanes, srcStride, 0, config_.height, dst, planeStride_) == config_.height;
  }

  HevcConfig config_;
  const x265_api* api_;
  std::unique_ptr<x265_param, ParamDeleter> param_;
  std::unique_ptr<x265_encoder, EncoderDeleter> encoder_;
  std::unique_ptr<SwsContext, SwsDeleter> sws_;
  AVPixelFormat swsSource_ = AV_PIX_FMT_NONE;
  AVPixelFormat dstFormat_ = AV_PIX_FMT_NONE;
  std::string profile_;
  std::string pools_;
  int bytesPerSample_ = 1;
  std::vector<std::uint8_t> plane_[3];
  int planeStride_[3] = {0, 0, 0};
  std::int64_t frames_ = 0;
  std::int64_t bitrate_ = 0;
  std::int64_t pendingBitrate_ = 0;
  int pendingFrames_ = 0;
  int status_ = 0;
};

}  // namespace

std::unique_ptr<HevcEncoder> HevcEncoder::make(const HevcConfig& config, std::string& error) {
  if (config.width <= 0 || config.height <= 0 || config.width % 2 || config.height % 2) {
    error = "unsupported picture size " + std::to_string(config.width) + "x" + std::to_string(config.height);
    return nullptr;
  }
  const x265_api* api = x265_api_get(config.hdr ? 10 : 8);
  if (!api) {
    error = std::string("x265 has no ") + (config.hdr ? "10" : "8") + "-bit encoder";
    return nullptr;
  }
  auto encoder = std::make_unique<X265Encoder>(config, api);
  if (!encoder->open(error)) return nullptr;
  return encoder;
}

bool HevcEncoder::supportsFullChroma() {
  static const bool answer = [] {
    for (int depth : {8, 10}) {
      const x265_api* api = x265_api_get(depth);
      if (!api) return false;
      x265_param* p = api->param_alloc();
      if (!p) return false;
      api->param_default(p);
      p->internalBitDepth = depth;
      p->internalCsp = X265_CSP_I444;
      bool ok = api->param_apply_profile(p, depth == 8 ? "main444-8" : "main444-10") == 0;
      api->param_free(p);
      if (!ok) return false;
    }
    return true;
  }();
  return answer;
}

}  // namespace platform
