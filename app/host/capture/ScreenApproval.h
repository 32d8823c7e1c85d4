#pragma once
// The capture's questions to the desktop's grant, and the words of its wait. Where the desktop
// decides (Wayland's portal), opening the screen waits for the user's answer at its dialog (up
// to a minute a time), so the host asks first whether it would; the X server's grant never waits.
// Thread-safe, as the grant is.
#include <chrono>
#include <optional>
#include <string>

#include "platform/ScreenPermission.h"

namespace vzhost::screenApproval {

// Whether opening the screen now would wait for the dialog: the grant is neither standing nor
// refused nor failed. Never waits, never puts the dialog up.
bool awaited(platform::ScreenPermission& grant);
// Puts the dialog up if need be and waits at most `limit` for its answer; true once answered.
// Sharing the user stopped waits for the local user to share again: no client brings it back.
bool await(platform::ScreenPermission& grant, std::chrono::milliseconds limit);
// Why the desktop shares no screen where that is no refusal of the user's (its portal failed or
// is missing, or its streams ended under a running sharing); nothing otherwise, and nothing where
// the grant stands while the display opens (the capture says that itself).
std::optional<std::string> failure(platform::ScreenPermission& grant);
// What a capture that cannot open the screen says, where nothing failed.
std::string refusal(platform::ScreenPermission& grant);
// What is awaited, in words: the dialog's answer, or the user's sharing again and why it ended.
std::string awaitedFor(platform::ScreenPermission& grant);
// The user ended the sharing: only the local user starts it again.
bool stopped(platform::ScreenPermission& grant);
// What came of it, for the log.
std::string outcome(platform::ScreenPermission& grant);

}  // namespace vzhost::screenApproval
