#include "link/src/log.h"

#include <spdlog/sinks/stdout_color_sinks.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace derurid::log {

namespace {

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Nothing is logged until the application turns logging on (set_filter).
  std::vector<std::pair<std::string, spdlog::level::level_enum>> rules;
  spdlog::level::level_enum fallback = spdlog::level::off;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();

  spdlog::level::level_enum level_for(std::string_view target) const {
    std::size_t best = 0;
    auto lvl = fallback;
    for (auto& [prefix, l] : rules) {
      bool match = target.substr(0, prefix.size()) == prefix &&
                   (target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::");
      if (match && prefix.size() >= best) {
        best = prefix.size();
        lvl = l;
      }
    }
    return lvl;
  }
};

Registry& reg() {
  static Registry* r = new Registry();
  return *r;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  if (auto it = r.loggers.find(target); it != r.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), r.sink);
  l->set_level(r.level_for(target));
  l->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%l%$ %n: %v", spdlog::pattern_time_type::utc);
  r.loggers.emplace(std::string(target), l);
  return l;
}

void set_filter(std::string_view directives) {
  auto& r = reg();
  std::lock_guard lk(r.mu);
  r.rules.clear();
  r.fallback = spdlog::level::off;
  while (!directives.empty()) {
    auto comma = directives.find(',');
    auto item = trim(directives.substr(0, comma));
    directives = comma == std::string_view::npos ? std::string_view{} : directives.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      auto lvl = spdlog::level::from_str(std::string(item));
      if (lvl != spdlog::level::off || item == "off") {
        r.fallback = lvl;
      } else {
        r.rules.emplace_back(std::string(item), spdlog::level::trace);  // a bare target: everything
      }
      continue;
    }
    r.rules.emplace_back(std::string(trim(item.substr(0, eq))),
                         spdlog::level::from_str(std::string(trim(item.substr(eq + 1)))));
  }
  for (auto& [name, l] : r.loggers) l->set_level(r.level_for(name));
}

}  // namespace derurid::log
