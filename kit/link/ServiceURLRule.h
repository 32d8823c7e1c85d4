#pragma once
// The check of a rendezvous service address: https everywhere, plain http only to this computer.
#include <optional>
#include <string>
#include <string_view>

namespace zuzoze::ServiceURLRule {

// Whether a host text names this computer: localhost, 127.0.0.0/8 or ::1 (brackets allowed).
bool isLoopback(std::string_view host);
// Nothing when the address as typed is acceptable, else the sentence to show.
std::optional<std::string> problem(std::string_view address);

}  // namespace zuzoze::ServiceURLRule
