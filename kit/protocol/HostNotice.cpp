#include "kit/protocol/HostNotice.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(HostNotice, json::field("text", &HostNotice::text), json::field("untyped", &HostNotice::untyped))

}  // namespace zuzoze
