// A small program around the single-instance guard, driven by single_instance_test. It uses the
// session bus named by DBUS_SESSION_BUS_ADDRESS.
//   probe <identifier> <cwd> [args...]   acquire the guard; print "primary" or "secondary";
//                                        a primary prints each hand-over as a JSON line and
//                                        ends when its standard input closes.
//   probe --send <bus name> <cwd> [args...]      hand over through the guard's sender; print the outcome.
//   probe --send-raw <bus name> <cwd> [args...]  call HandOver directly, without checking the owner's
//                                                user; print "acknowledged" or "refused".
//   probe --own <bus name>               own the name and never answer a call; print "owned" and
//                                        end when standard input closes.
#include <gio/gio.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "norvel/shell/gtk/detail/single_instance.hpp"
#include "norvel/shell/gtk/services.hpp"
#include "stdin_loop.hpp"

namespace services = norvel::shell::gtk::services;

namespace {

using norvel::test::run_until_stdin_closes;

constexpr int call_timeout_ms = 2000;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

GDBusConnection* session_bus() {
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!address) return nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  g_free(address);
  return c;
}

services::detail::hand_over hand_over_of(int argc, char** argv) { return {{argv + 4, argv + argc}, argv[3]}; }

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && argv[1][0] == '-') {
    GDBusConnection* bus = session_bus();
    if (!bus) {
      say("no bus");
      return 1;
    }
    if (argc >= 3 && std::strcmp(argv[1], "--own") == 0) {
      // Every incoming call is dropped before it is dispatched: the caller never gets an answer.
      g_dbus_connection_add_filter(
          bus,
          [](GDBusConnection*, GDBusMessage* m, gboolean incoming, gpointer) -> GDBusMessage* {
            if (incoming && g_dbus_message_get_message_type(m) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
              g_object_unref(m);  // a filter drops a message by releasing it and returning null
              return nullptr;
            }
            return m;
          },
          nullptr, nullptr);
      GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", argv[2], 4u), G_VARIANT_TYPE("(u)"),
                                                G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
      guint32 outcome = 0;
      if (r) g_variant_get(r, "(u)", &outcome);
      say(outcome == 1 ? "owned" : "error");
      if (r) g_variant_unref(r);
      run_until_stdin_closes();
      return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--send-raw") == 0) {
      const std::string message = services::detail::encode_hand_over(hand_over_of(argc, argv));
      GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, message.data(), message.size(), 1);
      GVariant* r = g_dbus_connection_call_sync(
          bus, argv[2], services::detail::instance_object_path(argv[2]).c_str(), services::detail::instance_interface,
          services::detail::hand_over_method, g_variant_new("(@ay)", bytes), nullptr, G_DBUS_CALL_FLAGS_NONE,
          call_timeout_ms, nullptr, nullptr);
      say(r ? "acknowledged" : "refused");
      if (r) g_variant_unref(r);
      return 0;
    }
    if (argc >= 4 && std::strcmp(argv[1], "--send") == 0) {
      auto outcome = services::detail::send_hand_over(bus, argv[2], hand_over_of(argc, argv),
                                                      std::chrono::steady_clock::now() + std::chrono::seconds(2));
      const char* names[] = {"acknowledged", "no_answer", "no_listener", "foreign_listener"};
      say(names[static_cast<int>(outcome)]);
      return 0;
    }
    std::fputs("unknown mode\n", stderr);
    return 2;
  }
  if (argc < 3) {
    std::fputs("usage: probe <identifier> <cwd> [args...]\n", stderr);
    return 2;
  }
  std::vector<std::string> args{argv[0]};
  args.insert(args.end(), argv + 3, argv + argc);
  norvel::shell::gtk::main_loop loop;
  auto guard =
      services::single_instance::acquire(argv[1], args, argv[2], loop, [](std::vector<std::string> a, std::string cwd) {
        say("handover " +
            nlohmann::json{{"args", a}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
      });
  if (!guard) {
    say("error " + guard.error().message);
    return 1;
  }
  if (!(*guard)->is_primary()) {
    say("secondary");
    return 0;
  }
  say("primary");
  run_until_stdin_closes();
  return 0;
}
