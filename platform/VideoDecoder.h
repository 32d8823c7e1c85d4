#pragma once
// HEVC decoding for the client's video pipeline: libavcodec's decoder behind
// the kit's VideoDecoderFactory. Decoders run in low-delay mode with slice
// (wavefront) threads only, so a picture comes out of the call that fed it.
#include <memory>

#include "kit/media/VideoDecoding.h"

namespace platform {

std::unique_ptr<zuzoze::VideoDecoderFactory> makeHevcDecoderFactory();

// hvcC configuration record (NAL length field of 4 bytes) holding the given
// parameter sets, as decoders take them for length-prefixed access units.
zuzoze::Bytes hevcConfigurationRecord(const std::vector<zuzoze::Bytes>& parameterSets);

}  // namespace platform
