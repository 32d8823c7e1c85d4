#include "service/Protocol.h"

namespace vzsvc {
namespace {

using nlohmann::json;
using derurid::rendezvous::dump_json;
using derurid::rendezvous::parse_json;

// The kind key of an object, or nothing.
const std::string* kind_of(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

std::optional<PeerId> peer_field(const json& v) {
  auto it = v.find("peer");
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return parse_peer(it->get_ref<const std::string&>());
}

std::string with_peer(const char* kind, const PeerId& peer) {
  json v = json::object();
  v["peer"] = peer_text(peer);
  v["t"] = kind;
  return dump_json(v);
}

}  // namespace

std::optional<HostCommand> read_host_text(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::nullopt;
  const std::string* kind = kind_of(*v, "t");
  if (!kind) return std::nullopt;
  auto peer = peer_field(*v);
  if (!peer) return std::nullopt;
  HostCommand cmd;
  cmd.peer = *peer;
  if (*kind == "msg") {
    auto data = v->find("data");
    if (data == v->end()) return std::nullopt;
    cmd.kind = HostCommand::Kind::Msg;
    cmd.data = std::move(*data);
  } else if (*kind == "admit") {
    cmd.kind = HostCommand::Kind::Admit;
  } else if (*kind == "kick") {
    cmd.kind = HostCommand::Kind::Kick;
  } else {
    return std::nullopt;
  }
  return cmd;
}

std::optional<json> read_joiner_text(std::string_view text) {
  auto v = parse_json(text);
  if (!v) return std::nullopt;
  const std::string* kind = kind_of(*v, "t");
  if (!kind || *kind != "msg") return std::nullopt;
  auto data = v->find("data");
  if (data == v->end()) return std::nullopt;
  return std::move(*data);
}

std::string joined_text(const PeerId& peer) { return with_peer("joined", peer); }
std::string join_text(const PeerId& peer) { return with_peer("join", peer); }
std::string leave_text(const PeerId& peer) { return with_peer("leave", peer); }

// Same shapes as the library's envelopes: {"data","peer","t"} and {"data","t"}.
std::string msg_for_host(const PeerId& from, const json& data) { return derurid::rendezvous::msg_to_peer(from, data); }
std::string msg_for_joiner(const json& data) { return derurid::rendezvous::msg_to_host(data); }

std::string error_body(std::string_view code) {
  json v = json::object();
  v["error"] = std::string(code);
  return dump_json(v);
}

}  // namespace vzsvc
