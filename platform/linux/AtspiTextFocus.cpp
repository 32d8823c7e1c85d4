// The focused element through libatspi. libatspi is not thread-safe and attaches the
// accessibility bus to a GLib main context: it gets a context of its own that only this file
// iterates, under one lock, so nobody else's main loop (Qt's, for one) dispatches its
// messages and no two threads use it at once.
#include <atspi/atspi.h>

#include <memory>
#include <mutex>

#include "platform/TextFocus.h"

namespace platform {
namespace {

std::mutex lock;
GMainContext* context = nullptr;

// Under `lock`: whether the bus was reached. libatspi tries once per process.
bool ready() {
  static int state = -1;
  if (state < 0) {
    state = atspi_init() <= 1 && atspi_get_a11y_bus() ? 1 : 0;
    if (state == 1) {
      context = g_main_context_new();
      atspi_set_main_context(context);
      atspi_set_timeout(250, 250);
    }
  }
  return state == 1;
}

struct Unref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};
using Accessible = std::unique_ptr<AtspiAccessible, Unref>;
using States = std::unique_ptr<AtspiStateSet, Unref>;

struct Text {
  void operator()(gchar* p) const { g_free(p); }
};
std::string take(gchar* text) {
  std::unique_ptr<gchar, Text> owned(text);
  return owned ? std::string(owned.get()) : std::string();
}

bool has(AtspiAccessible* a, AtspiStateType state) {
  States s(atspi_accessible_get_state_set(a));
  return s && atspi_state_set_contains(s.get(), state);
}

Accessible child(AtspiAccessible* a, int i) { return Accessible(atspi_accessible_get_child_at_index(a, i, nullptr)); }

int children(AtspiAccessible* a) { return atspi_accessible_get_child_count(a, nullptr); }

// The focused element below `a`, looking only into what is showing; `budget` bounds the walk.
Accessible focusedBelow(AtspiAccessible* a, int depth, int& budget) {
  const int n = children(a);
  for (int i = 0; i < n && budget > 0 && depth < 64; ++i) {
    Accessible c = child(a, i);
    if (!c) continue;
    --budget;
    States s(atspi_accessible_get_state_set(c.get()));
    if (!s) continue;
    if (atspi_state_set_contains(s.get(), ATSPI_STATE_FOCUSED)) return c;
    if (!atspi_state_set_contains(s.get(), ATSPI_STATE_SHOWING)) continue;
    if (auto f = focusedBelow(c.get(), depth + 1, budget)) return f;
  }
  return nullptr;
}

std::string appName(AtspiAccessible* app) {
  std::string name = take(atspi_accessible_get_name(app, nullptr));
  if (!name.empty()) return name;
  return "pid " + std::to_string(atspi_accessible_get_process_id(app, nullptr));
}

}  // namespace

TextFocus focusedTextInput() {
  std::lock_guard g(lock);
  if (!ready()) return {false, "no accessibility bus"};
  // Whatever the bus sent since the last look (cache updates, events).
  while (g_main_context_iteration(context, FALSE)) {
  }
  Accessible desktop(atspi_get_desktop(0));
  if (!desktop) return {false, "no accessibility bus"};
  // The front application is the one whose top-level window is active.
  Accessible app, window;
  for (int i = 0, n = children(desktop.get()); i < n && !window; ++i) {
    Accessible a = child(desktop.get(), i);
    if (!a) continue;
    atspi_accessible_clear_cache(a.get());  // states change without telling a cache nobody listens for
    for (int j = 0, m = children(a.get()); j < m; ++j) {
      Accessible w = child(a.get(), j);
      if (w && has(w.get(), ATSPI_STATE_ACTIVE)) {
        app = std::move(a);
        window = std::move(w);
        break;
      }
    }
  }
  if (!window) return {false, "nothing focused in the front app"};
  const std::string name = appName(app.get());
  int budget = 4000;
  Accessible focused = has(window.get(), ATSPI_STATE_FOCUSED) ? std::move(window) : focusedBelow(window.get(), 0, budget);
  if (!focused) return {false, "nothing focused in " + name};

  const AtspiRole role = atspi_accessible_get_role(focused.get(), nullptr);
  std::string roleName = take(atspi_accessible_get_role_name(focused.get(), nullptr));
  std::string detail = (roleName.empty() ? "?" : roleName) + " in " + name;
  if (role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT) return {true, detail};
  // Any other element that takes typed text says so by being editable.
  if (has(focused.get(), ATSPI_STATE_EDITABLE)) return {true, detail + ", editable"};
  return {false, detail};
}

}  // namespace platform
