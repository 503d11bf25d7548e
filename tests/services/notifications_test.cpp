/*
 * Tests the D-Bus notifier against a fake notification server on a private session bus. One
 * dbus-daemon per process is started on first use, and its address is exported as the session bus.
 * Each test connects a server that owns the well-known notifications name, records every Notify
 * call as printed text, and answers with ids counting up from 7 or with an error. show_from_worker
 * calls the notifier on a worker thread while the test thread pumps the main context. The test
 * then emits ActionInvoked and NotificationClosed to the last caller and counts which callbacks
 * ran, and on which thread.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"
#include "test_support.hpp"

namespace services = norvel::shell::gtk::services;
using norvel::shell::gtk::gchar_ptr;
using norvel::shell::gtk::object_ptr;
using norvel::shell::gtk::owner;
using norvel::shell::gtk::variant_ptr;
using norvel::test::run_until;

namespace {

// Only Notify is declared: eight in-arguments and one uint id out. The constructor registers
// node->interfaces[0], so this must be the first and only interface.
constexpr char introspection[] = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)";

// A notification server on a bus connection of its own: records each Notify call (as the text
// form of its arguments), answers with a new id or refuses, and emits the server's signals.
struct server {
  object_ptr<GDBusConnection> bus;
  owner<GDBusNodeInfo, g_dbus_node_info_unref> node;
  // Guards calls, client, refuse and next_id, which on_call writes while the test reads or sets
  // them.
  std::mutex m;
  std::vector<std::string> calls;
  // emit sends each signal only to this name, so it reaches the notifier's connection and no one
  // else.
  std::string client;  // the unique name of the last caller
  bool refuse = false;
  // Successive Notify calls get 7, 8, 9, 10, and the click test relies on exactly that numbering.
  guint32 next_id = 7;

  explicit server(const char* address) {
    // The message-bus flag makes the connection say Hello and get a unique name of its own,
    // separate from the notifier's connection.
    bus.reset(
        g_dbus_connection_new_for_address_sync(address,
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr));
    node.reset(g_dbus_node_info_new_for_xml(introspection, nullptr));
    // Only the method handler is set, because the interface has no properties.
    static const GDBusInterfaceVTable vtable = {on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus.get(), "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                      nullptr, nullptr);
    // The name is taken after the object is registered, so any caller that finds the name can
    // already call Notify.
    request_name(true);
  }
  ~server() { g_dbus_connection_close_sync(bus.get(), nullptr, nullptr); }

  // RequestName is sent with flag 4, DO_NOT_QUEUE in the D-Bus spec; ReleaseName makes the service
  // disappear, as the missing-service case needs. The reply is not checked.
  void request_name(bool own) {
    const variant_ptr r(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                    "org.freedesktop.DBus", own ? "RequestName" : "ReleaseName",
                                                    own ? g_variant_new("(su)", "org.freedesktop.Notifications", 4u)
                                                        : g_variant_new("(s)", "org.freedesktop.Notifications"),
                                                    nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<server*>(data);
    std::lock_guard lk(self->m);
    // The text is recorded before the refuse check, so refused calls are counted too.
    const gchar_ptr text(g_variant_print(params, FALSE));
    self->calls.emplace_back(text.get());
    self->client = sender;
    if (self->refuse) {
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      return;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->next_id++));
  }

  // client is copied under the lock, and the signal is sent without holding it; the floating
  // params are consumed by the emit call.
  void emit(const char* signal, GVariant* params) {
    std::string to;
    {
      std::lock_guard lk(m);
      to = client;
    }
    g_dbus_connection_emit_signal(bus.get(), to.c_str(), "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", signal, params, nullptr);
    // Flushing makes sure the signal has left before the test starts waiting for its effect.
    g_dbus_connection_flush_sync(bus.get(), nullptr, nullptr);
  }
};

// A private session bus for this process, set up before the notifier first looks for one.
struct private_bus {
  object_ptr<GSubprocess> daemon;
  std::string address;
  private_bus() {
    // --print-address=1 makes the daemon write its address as the first line on stdout, which is
    // read below.
    daemon.reset(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, nullptr, "dbus-daemon", "--session", "--nofork",
                                  "--print-address=1", nullptr));
    if (!daemon) std::abort();
    const object_ptr<GDataInputStream> in(g_data_input_stream_new(g_subprocess_get_stdout_pipe(daemon.get())));
    const gchar_ptr line(g_data_input_stream_read_line(in.get(), nullptr, nullptr, nullptr));
    if (!line) std::abort();
    address = line.get();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  }
  ~private_bus() {
    g_subprocess_force_exit(daemon.get());
    g_subprocess_wait(daemon.get(), nullptr, nullptr);
  }
};

// The test constructs the server, and so calls this, before any notifier exists, so
// DBUS_SESSION_BUS_ADDRESS is set before the notifier looks for a bus.
private_bus& the_bus() {
  static private_bus b;
  return b;
}

// Shows from a worker thread, as the application does, while this thread runs the main context.
norvel::shell::result<void> show_from_worker(services::dbus_notifier& n, std::function<void()> on_click) {
  // out is written by the worker and read only after join, which orders the two accesses; done
  // only ends the pumping loop.
  std::optional<norvel::shell::result<void>> out;
  std::atomic<bool> done{false};
  std::thread t([&] {
    out = n.show("Norvel", "3 unread support messages", std::move(on_click));
    done = true;
  });
  // The main context must be pumped while show blocks, or the bus reply and callbacks would never
  // be dispatched.
  run_until([&] { return done.load(); });
  t.join();
  return *out;
}

TEST(notifications, notify_carries_the_default_action_and_identity_and_a_click_calls_back_once) {
  server s(the_bus().address.c_str());
  // The identity is used as the icon and as the desktop-entry hint, as the expected Notify text
  // shows.
  services::dbus_notifier n("Norvel", "app.norvel.desktop");
  std::atomic<int> first{0}, second{0}, third{0};
  std::thread::id clicked_on;
  auto r = show_from_worker(n, [&] {
    clicked_on = std::this_thread::get_id();
    ++first;
  });
  ASSERT_TRUE(r) << r.error().message;
  ASSERT_TRUE(show_from_worker(n, [&] { ++second; }));
  {
    std::lock_guard lk(s.m);
    ASSERT_EQ(s.calls.size(), 2u);
    // The expected arguments are the app name, replaces id 0, the icon, the summary and body, one
    // 'default' action with an empty label, a desktop-entry hint, and timeout -1.
    EXPECT_EQ(s.calls[0],
              "('Norvel', 0, 'app.norvel.desktop', 'Norvel', '3 unread support messages', ['default', ''], "
              "{'desktop-entry': <'app.norvel.desktop'>}, -1)");
  }
  // Another action of the first one, and a notification that is not ours, click nothing; the
  // signals arrive in order, so once the second one's click is in, they have been handled.
  s.emit("ActionInvoked", g_variant_new("(us)", 7u, "reply"));
  // Id 7 with 'reply' and unknown id 99 must not call back. Id 8 is the second show and counts
  // toward second.
  s.emit("ActionInvoked", g_variant_new("(us)", 99u, "default"));
  s.emit("ActionInvoked", g_variant_new("(us)", 8u, "default"));
  ASSERT_TRUE(run_until([&] { return second.load() > 0; }));
  EXPECT_EQ(first.load(), 0);
  // Only now does the first notification's default action count toward first.
  s.emit("ActionInvoked", g_variant_new("(us)", 7u, "default"));
  ASSERT_TRUE(run_until([&] { return first.load() > 0; }));
  EXPECT_EQ(clicked_on, std::this_thread::get_id());  // the main context's thread
  // A repeated click, or one after the notification closed, calls nothing.
  s.emit("ActionInvoked", g_variant_new("(us)", 7u, "default"));
  // This third show gets id 9 and is closed (reason 2) before its click, so third must stay 0. The
  // repeated click on id 8 must not count again.
  ASSERT_TRUE(show_from_worker(n, [&] { ++third; }));
  s.emit("NotificationClosed", g_variant_new("(uu)", 9u, 2u));
  s.emit("ActionInvoked", g_variant_new("(us)", 9u, "default"));
  s.emit("ActionInvoked", g_variant_new("(us)", 8u, "default"));
  // The fourth show gets id 10. Its click makes second reach 2, and by then the earlier signals,
  // which arrive in order, have been handled.
  ASSERT_TRUE(show_from_worker(n, [&] { ++second; }));
  s.emit("ActionInvoked", g_variant_new("(us)", 10u, "default"));
  ASSERT_TRUE(run_until([&] { return second.load() > 1; }));
  EXPECT_EQ(first.load(), 1);
  EXPECT_EQ(second.load(), 2);
  EXPECT_EQ(third.load(), 0);
}

TEST(notifications, a_refused_call_and_a_missing_service_are_errors) {
  server s(the_bus().address.c_str());
  services::dbus_notifier n("Norvel", "app.norvel.desktop");
  {
    std::lock_guard lk(s.m);
    // The flag is set under the lock because on_call reads it.
    s.refuse = true;
  }
  auto refused = show_from_worker(n, [] {});
  ASSERT_FALSE(refused);
  // A D-Bus error reply maps to errc::platform, while an absent service maps to
  // errc::not_supported.
  EXPECT_EQ(refused.error().code, norvel::shell::errc::platform);
  s.request_name(false);
  auto missing = show_from_worker(n, [] {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, norvel::shell::errc::not_supported);
}

}  // namespace
