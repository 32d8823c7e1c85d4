#pragma once
// Structured logging of the library: one logger per target ("derurid::session", ...),
// filtered by a directive string such as "derurid=info,derurid::mux=trace" (the most
// specific target prefix wins; a bare level sets the default). Never log keys or secrets.
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

namespace derurid::log {

// The logger of a target, created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);
// Replaces the filter (nothing is logged before the first call) and applies it to every logger.
void set_filter(std::string_view directives);

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  get(target)->trace(f, std::forward<A>(a)...);
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  get(target)->debug(f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  get(target)->info(f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  get(target)->warn(f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  get(target)->error(f, std::forward<A>(a)...);
}

}  // namespace derurid::log
