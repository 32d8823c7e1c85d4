#include "kit/media/OpusCodec.h"

#include <opus/opus.h>

#include <algorithm>

namespace zuzoze {

namespace {
void checkChannels(int channels) {
  if (channels != 1 && channels != 2)
    throw SoundError(std::to_string(channels) + " channels: Opus here takes 1 or 2");
}
constexpr int kMaxOutput = 1500;
constexpr int kDecodeFrames = 1920;
}  // namespace

namespace {
::OpusEncoder* enc(void* p) { return static_cast<::OpusEncoder*>(p); }
::OpusDecoder* dec(void* p) { return static_cast<::OpusDecoder*>(p); }
void freeEncoder(void* p) { opus_encoder_destroy(enc(p)); }
void freeDecoder(void* p) { opus_decoder_destroy(dec(p)); }
}  // namespace

OpusEncoder::OpusEncoder(int channels, int bitrate) : channels_(channels) {
  checkChannels(channels);
  int error = OPUS_OK;
  encoder_ = {opus_encoder_create(SoundFormat::sampleRate, channels, OPUS_APPLICATION_AUDIO, &error), freeEncoder};
  if (!encoder_ || error != OPUS_OK) throw SoundError("this system has no Opus encoder");
  buffer_.resize(kMaxOutput);
  setBitrate(bitrate);
}

int OpusEncoder::bitrate() const {
  opus_int32 rate = 0;
  opus_encoder_ctl(enc(encoder_.get()), OPUS_GET_BITRATE(&rate));
  return rate;
}

void OpusEncoder::setBitrate(int bitrate) {
  opus_encoder_ctl(enc(encoder_.get()), OPUS_SET_BITRATE(std::clamp(bitrate, 6'000, 256'000)));
}

std::optional<Bytes> OpusEncoder::encode(const Samples& frame) {
  const std::size_t k = static_cast<std::size_t>(SoundFormat::frameSamples * channels_);
  if (frame.size() != k)
    throw SoundError("a frame is " + std::to_string(k) + " samples, not " + std::to_string(frame.size()));
  const opus_int32 n =
      opus_encode(enc(encoder_.get()), frame.data(), SoundFormat::frameSamples, buffer_.data(), kMaxOutput);
  if (n < 0) {
    const char* reason = opus_strerror(n);
    throw SoundError(std::string("encoding: ") + (reason && *reason ? reason : "failed"));
  }
  if (n == 0) return std::nullopt;
  return Bytes(buffer_.begin(), buffer_.begin() + n);
}

OpusDecoder::OpusDecoder(int channels) : channels_(channels) {
  checkChannels(channels);
  int error = OPUS_OK;
  decoder_ = {opus_decoder_create(SoundFormat::sampleRate, channels, &error), freeDecoder};
  if (!decoder_ || error != OPUS_OK) throw SoundError("this system has no Opus decoder");
}

std::optional<Samples> OpusDecoder::decode(const std::optional<Bytes>& packet) {
  if (!packet) return Samples(static_cast<std::size_t>(SoundFormat::frameSamples * channels_), 0);
  if (packet->empty() || packet->size() > static_cast<std::size_t>(SoundFormat::maxPacket)) return std::nullopt;
  Samples out(static_cast<std::size_t>(kDecodeFrames * channels_));
  const int frames = opus_decode(dec(decoder_.get()), packet->data(), static_cast<opus_int32>(packet->size()),
                                 out.data(), kDecodeFrames, 0);
  if (frames < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(frames * channels_));
  return out;
}

}  // namespace zuzoze
