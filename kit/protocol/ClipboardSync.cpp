#include "kit/protocol/ClipboardSync.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/ustring.h>

namespace zuzoze {

namespace {

// Strict UTF-8 to UTF-16: nothing for ill-formed input, which ICU would otherwise
// turn into U+FFFD and so make different byte strings look equal.
std::optional<icu::UnicodeString> decode(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::nullopt;
  icu::UnicodeString out;
  status = U_ZERO_ERROR;
  u_strFromUTF8(out.getBuffer(length), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  out.releaseBuffer(U_SUCCESS(status) ? length : 0);
  if (U_FAILURE(status)) return std::nullopt;
  return out;
}

// Equal as Unicode strings: a pasteboard may hand back the peer's text in another
// normalisation form, which is still the peer's text.
bool canonicallyEqual(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto ua = decode(a), ub = decode(b);
  if (!ua || !ub) return false;
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  if (U_FAILURE(status)) return false;
  icu::UnicodeString na = nfc->normalize(*ua, status);
  icu::UnicodeString nb = nfc->normalize(*ub, status);
  return U_SUCCESS(status) && na == nb;
}

}  // namespace

std::optional<std::string> ClipboardSync::receive(const ClipboardContent& content) {
  if (!content.acceptable()) return std::nullopt;
  received_ = content.text;
  return content.text;
}

std::optional<ClipboardContent> ClipboardSync::localChange(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // The peer's own text came back through the local clipboard: keep holding
  // it so it is suppressed again should it reappear.
  if (received_ && canonicallyEqual(*received_, text)) return std::nullopt;
  received_.reset();
  return ClipboardContent::make(text);
}

}  // namespace zuzoze
