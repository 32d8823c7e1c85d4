#pragma once
// The user's answer at the desktop's sharing dialog, where the desktop asks one before it lets
// the screen be captured (Wayland's portal). Opening the screen there waits for that answer
// (up to a minute a time), so the host asks first whether it would.
#include <chrono>
#include <optional>
#include <string>

namespace vzhost::screenApproval {

// Whether opening the screen of `display` now would wait for the dialog: the desktop asks, and
// its sharing is neither running nor refused. Never waits, never puts the dialog up.
bool awaited(const std::string& display = {});
// Puts the dialog up if need be and waits at most `limit` for its answer; true once answered.
// Sharing the user stopped waits for the local user to share again: no client brings it back.
bool await(std::chrono::milliseconds limit);
// Why the desktop shares no screen where that is no refusal of the user's (its portal failed or
// is missing, or its streams ended under a running sharing); nothing otherwise.
std::optional<std::string> failure(const std::string& display = {});
// What is awaited, in words: the dialog's answer, or the user's sharing again and why it ended.
std::string awaitedFor();
// The user ended the sharing: only the local user starts it again.
bool stopped();
// What came of it, for the log.
std::string outcome();

}  // namespace vzhost::screenApproval
