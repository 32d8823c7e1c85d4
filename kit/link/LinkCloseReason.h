#pragma once
// The named reasons a library session ends with; only a time-out asks for a reconnect.
#include <array>
#include <optional>
#include <string_view>

namespace zuzoze {

enum class LinkCloseReason { closed, closedByPeer, hostShutdown, notPaired, replaced, timedOut, error };

inline constexpr std::array<LinkCloseReason, 7> allLinkCloseReasons{
    LinkCloseReason::closed,   LinkCloseReason::closedByPeer, LinkCloseReason::hostShutdown,
    LinkCloseReason::notPaired, LinkCloseReason::replaced,    LinkCloseReason::timedOut,
    LinkCloseReason::error};

// Exact match of the raw code, letter case included.
std::optional<LinkCloseReason> linkCloseReasonFrom(std::string_view raw);
std::string_view rawValue(LinkCloseReason r);
std::string_view message(LinkCloseReason r);
inline bool shouldReconnect(LinkCloseReason r) { return r == LinkCloseReason::timedOut; }

}  // namespace zuzoze
