#include "kit/protocol/WindowList.h"

#include "kit/protocol/Json.h"

namespace zuzoze {

ZUZOZE_JSON_FIELDS(WindowInfo, json::field("id", &WindowInfo::id), json::field("title", &WindowInfo::title),
                   json::field("app", &WindowInfo::app), json::field("display", &WindowInfo::display),
                   json::field("focused", &WindowInfo::focused), json::field("minimized", &WindowInfo::minimized))

ZUZOZE_JSON_FIELDS(WindowList, json::field("windows", &WindowList::windows))

}  // namespace zuzoze
