#pragma once
// The user's answer at the desktop's sharing dialog, where the desktop asks one before it lets
// the screen be captured (Wayland's portal). Opening the screen there waits for that answer
// (up to a minute a time), so the host asks first whether it would.
#include <chrono>
#include <string>

namespace vzhost::screenApproval {

// Whether opening the screen of `display` now would wait for the dialog: the desktop asks, and
// its sharing is neither running nor refused. Never waits, never puts the dialog up.
bool awaited(const std::string& display = {});
// Puts the dialog up if need be and waits at most `limit` for its answer; true once answered.
bool await(std::chrono::milliseconds limit);

}  // namespace vzhost::screenApproval
