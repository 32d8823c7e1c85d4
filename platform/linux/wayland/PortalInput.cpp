#include "platform/linux/wayland/PortalInput.h"

#include <chrono>

namespace platform::portal {

namespace {

using dbus::appendOptions;

// How long the portal may take to answer one input call.
constexpr int kInputMs = 1000;
// What reading the answers themselves may add to it.
constexpr int kInputSlackMs = 50;

}  // namespace

std::vector<InputAnswer> inputCalls(DBusConnection* conn, const std::string& session, const std::vector<InputCall>& calls) {
  std::vector<InputAnswer> answers(calls.size());
  if (!conn || session.empty()) {
    for (auto& a : answers) a = {InputAnswer::Outcome::refused, "the sharing session is not open"};
    return answers;
  }
  // All are sent before any answer is read: a slow desktop then takes them in one go.
  std::vector<DBusPendingCall*> pending(calls.size(), nullptr);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const dbus::Message m{dbus_message_new_method_call(kPortal, kPath, kRemote, calls[i].method)};
    DBusMessageIter it;
    dbus_message_iter_init_append(m.get(), &it);
    const char* s = session.c_str();
    dbus_message_iter_append_basic(&it, DBUS_TYPE_OBJECT_PATH, &s);
    appendOptions(&it, calls[i].options);
    appendArgs(&it, calls[i].args);
    if (!dbus_connection_send_with_reply(conn, m.get(), &pending[i], kInputMs)) pending[i] = nullptr;
  }
  dbus_connection_flush(conn);
  // They share one deadline: an answer read after it came late, though libdbus hands it over
  // (it reads on past a call's time while the one before it is waited for).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kInputMs + kInputSlackMs);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto& a = answers[i];
    const std::string method = calls[i].method;
    if (!pending[i]) {
      a = {InputAnswer::Outcome::refused, method + ": the connection to the desktop is closed"};
      continue;
    }
    dbus_pending_call_block(pending[i]);
    const dbus::Message reply{dbus_pending_call_steal_reply(pending[i])};
    dbus_pending_call_unref(pending[i]);
    const bool inTime = std::chrono::steady_clock::now() <= deadline;
    const bool error = reply && dbus_message_get_type(reply.get()) == DBUS_MESSAGE_TYPE_ERROR;
    if (reply && !error && inTime) {
      a.serial = dbus_message_get_serial(reply.get());
      continue;
    }
    DBusError e;
    dbus_error_init(&e);
    if (reply) dbus_set_error_from_message(&e, reply.get());
    const std::string name = e.name ? e.name : "";
    // libdbus answers for the portal when its time ran out: that is no refusal.
    const bool late = !reply || !error || name == DBUS_ERROR_NO_REPLY || name == DBUS_ERROR_TIMEOUT ||
                      name == DBUS_ERROR_TIMED_OUT;
    a.outcome = late ? InputAnswer::Outcome::unanswered : InputAnswer::Outcome::refused;
    a.why = method + ": " + (late ? "no answer within " + std::to_string(kInputMs) + " ms"
                                  : e.message ? std::string(e.message) : name.empty() ? "refused" : name);
    dbus_error_free(&e);
  }
  return answers;
}

}  // namespace platform::portal
