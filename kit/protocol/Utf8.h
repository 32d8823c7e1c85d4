#pragma once
// Text from a peer that should be UTF-8 but may not be.
#include <string>

#include "kit/protocol/Bytes.h"

namespace zuzoze {

// The bytes as UTF-8 with every ill-formed sequence replaced by one U+FFFD: a
// truncated or interrupted sequence counts once (its longest valid start), a
// byte that can never begin or continue a sequence counts alone. This is the
// Unicode standard's recommended practice, which web browsers follow too.
std::string decodeUtf8Lossy(ByteView bytes);

}  // namespace zuzoze
