#include "kit/media/HEVCFormat.h"

#include <mutex>
#include <string_view>

#include "kit/media/VideoDecoding.h"

namespace zuzoze {

namespace {

// MSB-first bit reader; a read that reaches the end sets `overrun`, which
// fails the whole parse.
class BitReader {
 public:
  explicit BitReader(ByteView data) : data_(data) {}

  std::uint32_t bits(int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
      if (pos_ >= data_.size() * 8) {
        overrun_ = true;
        return 0;
      }
      v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
      ++pos_;
    }
    return v;
  }

  void skip(int n) {
    while (n > 0 && !overrun_) {
      int step = n > 31 ? 31 : n;
      bits(step);
      n -= step;
    }
  }

  // Unsigned exp-Golomb; more than 31 leading zeros fails the parse.
  std::uint64_t ue() {
    int zeros = 0;
    while (true) {
      std::uint32_t b = bits(1);
      if (overrun_) return 0;
      if (b == 1) break;
      if (++zeros > 31) {
        overrun_ = true;
        return 0;
      }
    }
    std::uint64_t v = bits(zeros);
    return ((std::uint64_t{1} << zeros) - 1) + v;
  }

  bool overrun() const { return overrun_; }

 private:
  ByteView data_;
  std::size_t pos_ = 0;
  bool overrun_ = false;
};

Bytes fromHex(std::string_view hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

}  // namespace

Bytes removeEmulationPrevention(ByteView nal) {
  Bytes out;
  out.reserve(nal.size());
  int zeros = 0;
  for (std::uint8_t b : nal) {
    if (b == 0x03 && zeros >= 2) {
      zeros = 0;
      continue;
    }
    out.push_back(b);
    zeros = b == 0 ? zeros + 1 : 0;
  }
  return out;
}

std::optional<HEVCFormat> HEVCFormat::fromSPS(ByteView sps) {
  const Bytes rbsp = removeEmulationPrevention(sps);
  if (rbsp.size() <= 2 || (rbsp[0] & 0x7E) != 0x42) return std::nullopt;
  BitReader r(ByteView(rbsp).subspan(2));
  HEVCFormat f;
  r.bits(4);  // sps_video_parameter_set_id
  const int maxSubLayersMinus1 = static_cast<int>(r.bits(3));
  r.bits(1);  // sps_temporal_id_nesting_flag
  r.bits(2);  // general_profile_space
  r.bits(1);  // general_tier_flag
  f.profile = r.bits(5);
  r.skip(88);
  bool profilePresent[8] = {};
  bool levelPresent[8] = {};
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    profilePresent[i] = r.bits(1) != 0;
    levelPresent[i] = r.bits(1) != 0;
  }
  if (maxSubLayersMinus1 > 0) r.skip(2 * (8 - maxSubLayersMinus1));
  for (int i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i]) r.skip(88);
    if (levelPresent[i]) r.skip(8);
  }
  r.ue();  // sps_seq_parameter_set_id
  const std::uint64_t chroma = r.ue();
  if (chroma == 3) r.bits(1);  // separate_colour_plane_flag
  r.ue();                      // pic_width_in_luma_samples
  r.ue();                      // pic_height_in_luma_samples
  if (r.bits(1)) {             // conformance_window_flag
    for (int i = 0; i < 4; ++i) r.ue();
  }
  const std::uint64_t depth = r.ue() + 8;
  if (r.overrun() || chroma > 3 || depth > 16) return std::nullopt;
  f.chromaFormat = static_cast<std::int64_t>(chroma);
  f.bitDepth = static_cast<std::int64_t>(depth);
  return f;
}

std::optional<HEVCFormat> HEVCFormat::fromParameterSets(const std::vector<Bytes>& parameterSets) {
  for (const Bytes& set : parameterSets) {
    if (auto f = fromSPS(set)) return f;
  }
  return std::nullopt;
}

const std::vector<Bytes>& HEVCFormat::fullChromaSample() {
  static const std::vector<Bytes> sample = {
      fromHex("40010c03ffff040800000300be080000030000990000043024"),
      fromHex("420103040800000300be0800000300009900009000a0402e3e2710087722904173f09e85f50dea87f550"
              "47aaa09f555057aaaa0bf5555067aaaaa0df55555077aaaaaa0ff555555021eaaaaaa94d40808080fe100820"),
      fromHex("4401c072f05b24"),
  };
  return sample;
}

bool HEVCFormat::decodesFullChroma(VideoDecoderFactory& factory) {
  static std::once_flag once;
  static bool answer = false;
  std::call_once(once, [&] {
    auto description = factory.describe(fullChromaSample());
    if (!description) return;
    answer = factory.create(*description, PictureFormat::yuv444p).decoder != nullptr;
  });
  return answer;
}

}  // namespace zuzoze
