// HEVC encoding with libx265 used directly (its libavcodec wrapper runs several frame threads
// under zerolatency, which adds frames of delay, and cannot change the bitrate while running).
#include <x265.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <cstdio>

#include "platform/Bgra420.h"
#include "platform/HevcEncoder.h"
#include "platform/QpRateControl.h"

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

AVPixelFormat sourceFormat(PixelFormat f) {
  return f == PixelFormat::rgba64 ? AV_PIX_FMT_RGBA64LE : AV_PIX_FMT_BGRA;
}

// A keyframe's expected cost per pixel (c / pixels of the rate control's model) is about
// keyframeBase + keyframeScale * activity^keyframePower. Measured at QP 24-51 on 720p and 1080p
// pictures (gradients, soft texture, a desktop with text, sharp checks, noise), it errs high
// for sharp edges' busiest QPs by at most 1.5 and otherwise overestimates: a first keyframe
// sharper than its share could break the ceiling, a blurrier one is made good by the next
// pictures.
constexpr double keyframeBase = 1;
constexpr double keyframeScale = 5;
constexpr double keyframePower = 0.85;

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

// Planes of one converted picture; they go back to their pool when dropped.
class Planes final : public HevcInput {
 public:
  std::vector<std::uint8_t> plane[3];
};

// Converts and scales pictures into planes in one pass (swscale, or bgraTo420 for the usual
// case). Used by one thread at a time (the capture side), apart from the encoder.
class Converter {
 public:
  Converter(int width, int height, AVPixelFormat dst, bool hdr, int bytesPerSample, bool fullChroma)
      : width_(width), height_(height), dst_(dst), hdr_(hdr) {
    const int cw = fullChroma ? width : (width + 1) / 2;
    const int ch = fullChroma ? height : (height + 1) / 2;
    stride_[0] = ((width * bytesPerSample) + 63) & ~63;
    stride_[1] = stride_[2] = ((cw * bytesPerSample) + 63) & ~63;
    size_[0] = static_cast<std::size_t>(stride_[0]) * height;
    size_[1] = size_[2] = static_cast<std::size_t>(stride_[1]) * ch;
  }
  const int* strides() const { return stride_; }

  std::shared_ptr<const HevcInput> convert(const PixelBuffer& picture) {
    std::lock_guard g(lock_);
    const AVPixelFormat src = sourceFormat(picture.format());
    const int sw = picture.width(), sh = picture.height();
    if (sw <= 0 || sh <= 0) return nullptr;
    if (src == AV_PIX_FMT_BGRA && dst_ == AV_PIX_FMT_YUV420P && sw == width_ && sh == height_) {
      // The usual case (8-bit 4:2:0, no scaling) has a conversion of its own, several times
      // faster than the scaler's.
      auto planes = take();
      bgraTo420(picture.data(), picture.stride(), sw, sh, 0, sh,
                {planes->plane[0].data(), planes->plane[1].data(), planes->plane[2].data(), stride_[0], stride_[1],
                 stride_[2]});
      return planes;
    }
    if (!sws_ || src != srcFormat_ || sw != srcWidth_ || sh != srcHeight_) {
      // Same size: a plain colour conversion. Scaled: one filter pass, with the conversion.
      const int flags = sw == width_ && sh == height_ ? SWS_POINT : SWS_BILINEAR;
      sws_.reset(sws_getContext(sw, sh, src, width_, height_, dst_, flags, nullptr, nullptr, nullptr));
      if (!sws_) return nullptr;
      srcFormat_ = src, srcWidth_ = sw, srcHeight_ = sh;
      const int cs = hdr_ ? SWS_CS_BT2020 : SWS_CS_ITU709;
      sws_setColorspaceDetails(sws_.get(), sws_getCoefficients(cs), 1, sws_getCoefficients(cs), 0, 0, 1 << 16, 1 << 16);
    }
    auto planes = take();
    const std::uint8_t* srcPlanes[1] = {picture.data()};
    const int srcStride[1] = {static_cast<int>(picture.stride())};
    std::uint8_t* dst[3] = {planes->plane[0].data(), planes->plane[1].data(), planes->plane[2].data()};
    if (sws_scale(sws_.get(), srcPlanes, srcStride, 0, sh, dst, stride_) != height_) return nullptr;
    return planes;
  }

 private:
  std::shared_ptr<Planes> take() {
    std::unique_ptr<Planes> p;
    {
      std::lock_guard g(shelf_->lock);
      if (!shelf_->free.empty()) {
        p = std::move(shelf_->free.back());
        shelf_->free.pop_back();
      }
    }
    if (!p) {
      p = std::make_unique<Planes>();
      for (int i = 0; i < 3; ++i) p->plane[i].resize(size_[i]);
    }
    std::weak_ptr<Shelf> home = shelf_;
    return std::shared_ptr<Planes>(p.release(), [home](Planes* back) {
      std::unique_ptr<Planes> owned(back);
      if (auto shelf = home.lock()) {
        std::lock_guard g(shelf->lock);
        if (shelf->free.size() < 4) shelf->free.push_back(std::move(owned));
      }
    });
  }

  // Planes not in use; shared with the planes given out, which may outlive the converter.
  struct Shelf {
    std::mutex lock;
    std::vector<std::unique_ptr<Planes>> free;
  };

  const int width_, height_;
  const AVPixelFormat dst_;
  const bool hdr_;
  int stride_[3] = {0, 0, 0};
  std::size_t size_[3] = {0, 0, 0};
  std::mutex lock_;
  // Released here rather than through the platform's handles, so that the encoder builds on its
  // own (bench/encode_alone.cpp counts its instructions without the rest of the platform).
  std::unique_ptr<SwsContext, decltype(&sws_freeContext)> sws_{nullptr, sws_freeContext};
  AVPixelFormat srcFormat_ = AV_PIX_FMT_NONE;
  int srcWidth_ = 0, srcHeight_ = 0;
  std::shared_ptr<Shelf> shelf_ = std::make_shared<Shelf>();
};

// How busy a picture is: the mean difference of neighbouring luma samples (8-bit scale), on
// every fourth row. Cheap (a few hundred microseconds at 1080p) and read only for a new
// encoder's first picture.
double lumaActivity(const Planes& planes, int width, int height, int stride, int bytesPerSample) {
  std::int64_t sum = 0, count = 0;
  auto sample = [&](const std::uint8_t* row, int x) {
    return bytesPerSample == 2 ? int(row[2 * x] | (row[2 * x + 1] << 8)) >> 2 : int(row[x]);
  };
  for (int y = 0; y + 1 < height; y += 4) {
    const std::uint8_t* row = planes.plane[0].data() + std::size_t(y) * std::size_t(stride);
    const std::uint8_t* below = row + stride;
    for (int x = 0; x + 1 < width; ++x) {
      const int v = sample(row, x);
      sum += std::abs(sample(row, x + 1) - v) + std::abs(sample(below, x) - v);
      ++count;
    }
  }
  return count ? double(sum) / double(count) : 0;
}

// What a keyframe of a picture of this activity costs, as c of the rate control's model
// (bits = c * 2^(-qp / 6)).
double expectedKeyframeComplexity(double activity, std::int64_t pixels) {
  return double(pixels) * (keyframeBase + keyframeScale * std::pow(activity, keyframePower));
}

// Workers for the encoder's pool when the caller leaves it open: about one per quarter of a
// 1080p picture, at least two, at most one per core. With one frame in flight the wavefront
// rows give a 1080p picture little to do for more (measured on 8 cores beside other load: 4
// workers 42-46 ms of CPU per picture at 45-59 fps, 8 workers 55-61 ms at 24-39 fps), and each
// extra worker adds wake-ups and waits on rows whose thread was descheduled.
int workersFor(int width, int height) {
  const auto pixels = std::int64_t(width) * height;
  const int wanted = int(std::max<std::int64_t>(2, (pixels + 518'399) / 518'400));
  return std::min(wanted, std::max(2, int(std::thread::hardware_concurrency())));
}

// Which blocks of a picture are coded: those that differ from the picture before (compared
// sample by sample against a copy kept of each picture), plus, while little changes, a few
// unchanged blocks last coded much more coarsely than now. The others get a QP coarser than the
// one they were last coded at, so x265 leaves them as they are (it would otherwise code every
// still block again whenever the QP falls below the one it had: the whole screen at once, a
// burst many pictures' budget large).
class CodedBlocks {
 public:
  static constexpr int block = 32;  // the CTU size in luma samples

  CodedBlocks(int width, int height, const int* strides, int bytesPerSample, bool fullChroma)
      : width_(width), height_(height), bytes_(bytesPerSample), columns_((width + block - 1) / block),
        rows_((height + block - 1) / block), shift_(fullChroma ? 0 : 1), coded_(std::size_t(columns_) * rows_),
        before_(coded_.size()), qp_(coded_.size(), QpRateControl::maxQp + 1) {
    for (int i = 0; i < 3; ++i) {
      stride_[i] = strides[i];
      previous_[i].resize(std::size_t(strides[i]) * std::size_t(i ? (height + shift_) >> shift_ : height));
    }
  }

  // The share of blocks to code in this picture (all of them in a keyframe); `lastQp` is the
  // QP of the picture before.
  double plan(const Planes& picture, bool keyframe, int lastQp) {
    compare(picture);
    if (keyframe) std::fill(coded_.begin(), coded_.end(), changed);
    // A still block beside a change (in this picture or the one before) is coded too: its
    // merge candidates carry the change's motion, and a skip at a coarse QP copies from the
    // wrong place with little to mend it.
    const auto changes = coded_;
    for (int y = 0; y < rows_; ++y)
      for (int x = 0; x < columns_; ++x) {
        auto& mark = coded_[std::size_t(y) * columns_ + x];
        for (int dy = -1; dy <= 1 && !mark; ++dy)
          for (int dx = -1; dx <= 1 && !mark; ++dx) {
            const int ny = y + dy, nx = x + dx;
            if (ny < 0 || nx < 0 || ny >= rows_ || nx >= columns_) continue;
            const auto at = std::size_t(ny) * columns_ + nx;
            if (changes[at] || before_[at]) mark = beside;
          }
      }
    before_ = changes;
    auto count = std::size_t(coded_.size() - std::size_t(std::count(coded_.begin(), coded_.end(), 0)));
    if (!keyframe && count < coded_.size() * refreshBelow) {
      // Sharpen a few of the blocks the last busy pictures left coarse, in turn.
      const std::size_t most = count + coded_.size() / refreshPictures;
      for (std::size_t tried = 0; tried < coded_.size() && count < most; ++tried) {
        cursor_ = (cursor_ + 1) % coded_.size();
        if (!coded_[cursor_] && qp_[cursor_] > sharpenedQp(lastQp) + refreshGap) coded_[cursor_] = sharpened, ++count;
      }
    }
    return double(count) / double(coded_.size());
  }

  // x265's quantizer offsets, one per 16x16 block: none where the block is coded; elsewhere at
  // least 6 and past the QP the block was last coded at, where a skip is the cheapest choice
  // and a wrong merge can still be mended (at the coarsest QP it was not: mean square errors
  // of 200-370 beside a scroll).
  const float* offsets(int qp) {
    // A block is sharpened only by a finer QP than it had (the picture's may have come out
    // coarser than the one before).
    for (std::size_t i = 0; i < coded_.size(); ++i)
      if (coded_[i] == sharpened && qp_[i] <= sharpenedQp(qp) + refreshGap) coded_[i] = 0;
    const int columns = (width_ + 15) / 16, rows = (height_ + 15) / 16;
    offsets_.resize(std::size_t(columns) * rows);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x) {
        const auto b = std::size_t(y / 2) * columns_ + std::size_t(x / 2);
        offsets_[std::size_t(y) * columns + x] =
            coded_[b] == sharpened ? float(sharpenedQp(qp) - qp)
            : coded_[b]            ? 0.f
                                   : float(std::clamp(std::max(qp_[b] + 1 - qp, 6), 0, QpRateControl::maxQp - qp));
      }
    return offsets_.data();
  }

  void coded(int qp) {
    for (std::size_t i = 0; i < coded_.size(); ++i)
      if (coded_[i]) qp_[i] = coded_[i] == sharpened ? sharpenedQp(qp) : qp;
  }

 private:
  // Below this share of changed blocks, still ones are sharpened too: at most this many pictures'
  // worth of blocks each time, those last coded coarser than the QP before by more than the gap.
  static constexpr double refreshBelow = 1.0 / 8;
  static constexpr std::size_t refreshPictures = 4;
  static constexpr int refreshGap = 3;
  // Still blocks are sharpened no finer than this: text is sharp at it, and finer ones cost
  // CPU (a quarter of a 1080p desktop at QP 10 with each typed character) for nothing seen.
  static int sharpenedQp(int qp) { return std::max(qp, 22); }
  static constexpr std::uint8_t changed = 1, sharpened = 2, beside = 3;

  void compare(const Planes& picture) {
    std::fill(coded_.begin(), coded_.end(), std::uint8_t(0));
    for (int i = 0; i < 3; ++i) {
      const int s = i ? shift_ : 0;
      const int lines = i ? (height_ + s) >> s : height_, size = block >> s;
      const int rowBytes = (i ? (width_ + s) >> s : width_) * bytes_;
      for (int y = 0; y < lines; ++y) {
        const std::size_t at = std::size_t(y) * std::size_t(stride_[i]);
        const std::uint8_t* now = picture.plane[i].data() + at;
        std::uint8_t* before = previous_[i].data() + at;
        std::uint8_t* mark = coded_.data() + std::size_t(y / size) * std::size_t(columns_);
        for (int x = 0, column = 0; x < rowBytes; x += size * bytes_, ++column) {
          const int n = std::min(size * bytes_, rowBytes - x);
          if (std::memcmp(now + x, before + x, std::size_t(n)) != 0) {
            mark[column] = changed;
            std::memcpy(before + x, now + x, std::size_t(n));
          }
        }
      }
    }
  }

  const int width_, height_, bytes_, columns_, rows_, shift_;
  int stride_[3] = {0, 0, 0};
  std::vector<std::uint8_t> previous_[3];
  std::vector<std::uint8_t> coded_;  // per block, rows of columns
  std::vector<std::uint8_t> before_;  // the blocks that changed in the picture before
  std::vector<int> qp_;              // the QP each block was last coded at
  std::vector<float> offsets_;
  std::size_t cursor_ = 0;
};

class X265Encoder final : public HevcEncoder {
 public:
  X265Encoder(const HevcConfig& c, const x265_api* api)
      : config_(c), api_(api), param_(nullptr, {api}), encoder_(nullptr, {api}), rate_(c.bitrate, c.fps) {}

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
    p->bEnableWavefront = 1;
    // The preset's CTU size: 16 would be faster, but HEVC levels from 5 (beyond 1080p60) forbid
    // it, and libx265 keeps one CTU size for every encoder of a process.
    p->maxSlices = static_cast<unsigned>(std::clamp(config_.slices, 1, 16));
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
    pools_ = std::to_string(config_.threads > 0 ? config_.threads : workersFor(config_.width, config_.height));
    p->numaPools = pools_.c_str();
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
    // The QP is set per picture by the rate control (x265's own ABR cannot change its rate while
    // running: encoder_reconfig accepts a new rate and keeps the old one), and raised per block
    // where nothing changed. x265 reads per-block offsets only with adaptive quantization on and
    // not in constant-QP mode: CRF with the weakest adaptation, which moves no block's QP.
    p->rc.rateControlMode = X265_RC_CRF;
    p->rc.rfConstant = 28;
    p->rc.aqMode = X265_AQ_VARIANCE;
    p->rc.aqStrength = 0.01;
    // Screen content. The preset's diamond search misses a scroll of a row or more, which then
    // costs residual and intra coding in every changed block; the star search finds it. Psycho-
    // visual RD and the deblocking filter cost about a fifth of the work and, on text, gain
    // nothing at the same bits (measured in bench_capture_encode).
    p->searchMethod = X265_STAR_SEARCH;
    p->psyRd = 0;
    p->bEnableLoopFilter = 0;
    // Beside a scroll the preset's two merge candidates both carry the scroll's motion, so a
    // still block there has no candidate that copies it where it was and comes out a little
    // shifted; a third lets in the still neighbour's or the picture before's.
    p->maxNumMergeCand = 3;
    // Benchmarks compare other switches on the same pictures.
    for (const auto& [key, value] : config_.tuning)
      if (api_->param_parse(p, key.c_str(), value.c_str()) != 0)
        return error = "x265 refused " + key + "=" + value, false;
    const char* profile = config_.fullChroma ? (config_.hdr ? "main444-10" : "main444-8") : (config_.hdr ? "main10" : "main");
    profile_ = profile;
    if (api_->param_apply_profile(p, profile) < 0) return error = std::string("x265 profile ") + profile + " unavailable", false;
    encoder_.reset(api_->encoder_open(p));
    if (!encoder_) return error = "x265 could not open the encoder", false;
    // Read back what the encoder really runs with.
    api_->encoder_parameters(encoder_.get(), p);

    const AVPixelFormat dst = config_.fullChroma ? (config_.hdr ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P)
                                                 : (config_.hdr ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P);
    bytesPerSample_ = depth > 8 ? 2 : 1;
    converter_ = std::make_unique<Converter>(config_.width, config_.height, dst, config_.hdr, bytesPerSample_,
                                             config_.fullChroma);
    blocks_ = std::make_unique<CodedBlocks>(config_.width, config_.height, converter_->strides(), bytesPerSample_,
                                               config_.fullChroma);
    return true;
  }

  std::shared_ptr<const HevcInput> convert(const PixelBuffer& picture) override {
    return converter_->convert(picture);
  }

  bool encode(const HevcInput& input, std::int64_t timeMicros, bool forceKeyframe,
              std::vector<HevcOutput>& out) override {
    const auto* planes = dynamic_cast<const Planes*>(&input);
    if (!planes) {
      status_ = -2;
      return false;
    }
    const bool keyframe = forceKeyframe || encoded_ == 0;
    // A new encoder knows nothing of the content yet: the first QP comes from the picture's
    // size and how busy it is, so the first second keeps the ceiling at any rate.
    if (encoded_ == 0)
      rate_.expect(expectedKeyframeComplexity(
          lumaActivity(*planes, config_.width, config_.height, converter_->strides()[0], bytesPerSample_),
          std::int64_t(config_.width) * config_.height));
    std::int64_t bitrate;
    {
      std::lock_guard g(rateLock_);
      bitrate = pendingBitrate_;
      pendingBitrate_ = 0;
    }
    if (bitrate > 0) rate_.setBitrate(bitrate);
    const int qp = rate_.pick(timeMicros, keyframe, blocks_->plan(*planes, keyframe, lastQp_));
    x265_picture pic;
    api_->picture_init(param_.get(), &pic);
    pic.bitDepth = bytesPerSample_ == 2 ? 10 : 8;
    pic.colorSpace = param_->internalCsp;
    for (int i = 0; i < 3; ++i) {
      pic.planes[i] = const_cast<std::uint8_t*>(planes->plane[i].data());
      pic.stride[i] = converter_->strides()[i];
    }
    pic.pts = frames_++;
    pic.sliceType = keyframe ? X265_TYPE_IDR : X265_TYPE_AUTO;
    pic.forceqp = qp + 1;  // x265 reads forceqp - 1
    pic.quantOffsets = const_cast<float*>(blocks_->offsets(qp));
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
    std::size_t total = 0;
    for (std::uint32_t i = 0; i < count; ++i) total += nals[i].sizeBytes;
    frame.accessUnit.reserve(total);  // one allocation, no copies as it grows
    std::int64_t bytes = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const auto type = nals[i].type;
      bytes += nals[i].sizeBytes;
      if (type == NAL_UNIT_VPS || type == NAL_UNIT_SPS || type == NAL_UNIT_PPS) {
        if (frame.isKeyframe) frame.parameterSets.push_back(rawNal(nals[i].payload, nals[i].sizeBytes));
      } else {
        appendNal(frame.accessUnit, nals[i].payload, nals[i].sizeBytes);
      }
    }
    rate_.coded(bytes * 8, qp, frame.isKeyframe);
    blocks_->coded(qp);
    lastQp_ = qp;
    ++encoded_;
    out.push_back(std::move(frame));
    return true;
  }

  void setBitrate(std::int64_t bps) override {
    std::lock_guard g(rateLock_);
    pendingBitrate_ = bps;
  }

  int lastStatus() const override { return status_; }
  int frameThreads() const override { return param_->frameNumThreads; }

  std::string describe() const override {
    const x265_param* p = param_.get();
    return "x265 " + std::string(api_->version_str) + " " + profile_ + " " + std::to_string(p->sourceWidth) + "x" +
           std::to_string(p->sourceHeight) + "@" + std::to_string(p->fpsNum) + ", frame threads " +
           std::to_string(p->frameNumThreads) + ", workers " + pools_ + ", wavefront " + (p->bEnableWavefront ? "on" : "off") + ", ctu " +
           std::to_string(p->maxCUSize) + ", me " + x265_motion_est_names[p->searchMethod] + " " +
           std::to_string(p->searchRange) + ", merge " + std::to_string(p->maxNumMergeCand) + ", deblock " + (p->bEnableLoopFilter ? "on" : "off") + ", psy-rd " +
           std::to_string(p->psyRd).substr(0, 4) + ", slices " + std::to_string(p->maxSlices) + ", b-frames " +
           std::to_string(p->bframes) + ", lookahead " + std::to_string(p->lookaheadDepth) + ", keyint " +
           std::to_string(p->keyframeMax) + ", rate: QP per picture for " + std::to_string(config_.bitrate / 1000) +
           " kbit/s, at most 1.5x in any second, unchanged blocks left as they were";
  }

 private:
  HevcConfig config_;
  const x265_api* api_;
  std::unique_ptr<x265_param, ParamDeleter> param_;
  std::unique_ptr<x265_encoder, EncoderDeleter> encoder_;
  std::unique_ptr<Converter> converter_;
  std::unique_ptr<CodedBlocks> blocks_;
  int lastQp_ = QpRateControl::maxQp;
  QpRateControl rate_;
  std::mutex rateLock_;
  std::int64_t pendingBitrate_ = 0;
  std::string profile_;
  std::string pools_;
  int bytesPerSample_ = 1;
  std::int64_t frames_ = 0;   // pictures given to x265 (their pts)
  std::int64_t encoded_ = 0;  // pictures it coded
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

bool HevcEncoder::encode(const PixelBuffer& picture, std::int64_t timeMicros, bool forceKeyframe,
                         std::vector<HevcOutput>& out) {
  auto input = convert(picture);
  return input && encode(*input, timeMicros, forceKeyframe, out);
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
