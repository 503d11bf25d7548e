// A small program around the single-instance guard, driven by single_instance_test.
//   probe <identifier> <cwd> [args...]   acquire the guard; print "primary" or "secondary";
//                                        a primary prints each hand-over as a JSON line and
//                                        ends when its standard input closes.
//   probe --send <socket name> <cwd> [args...]   hand over to a socket directly; print the outcome.
//   probe --send-raw <socket name> <cwd> [args...]   the same without checking the listener's user.
//   probe --listen <socket name>         bind and listen on a socket, never answer; print "bound"
//                                        and end when standard input closes.
#include <glib-unix.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "norvel/shell/gtk/detail/single_instance.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace services = norvel::shell::gtk::services;

namespace {

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void run_until_stdin_closes() {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_fd_add(
      0, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
      [](gint fd, GIOCondition, gpointer data) -> gboolean {
        char buf[256];
        if (::read(fd, buf, sizeof buf) > 0) return G_SOURCE_CONTINUE;
        g_main_loop_quit(static_cast<GMainLoop*>(data));
        return G_SOURCE_REMOVE;
      },
      loop);
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--listen") == 0) {
    const std::string name = argv[2];
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0) {
      say("error");
      return 1;
    }
    say("bound");
    run_until_stdin_closes();
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--send-raw") == 0) {
    const std::string name = argv[2];
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
      say("no_listener");
      return 0;
    }
    const std::string message = services::detail::encode_hand_over({{argv + 4, argv + argc}, argv[3]});
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char ack = 0;
    const bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    say(sent && ::recv(fd, &ack, 1, 0) == 1 && ack == services::detail::hand_over_ack ? "acknowledged" : "no_answer");
    return 0;
  }
  if (argc >= 4 && std::strcmp(argv[1], "--send") == 0) {
    services::detail::hand_over h{{argv + 4, argv + argc}, argv[3]};
    auto outcome = services::detail::send_hand_over(argv[2], h, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    const char* names[] = {"acknowledged", "no_answer", "no_listener", "foreign_listener"};
    say(names[static_cast<int>(outcome)]);
    return 0;
  }
  if (argc < 3) {
    std::fputs("usage: probe <identifier> <cwd> [args...]\n", stderr);
    return 2;
  }
  std::vector<std::string> args{argv[0]};
  args.insert(args.end(), argv + 3, argv + argc);
  auto guard = services::single_instance::acquire(argv[1], args, argv[2], [](std::vector<std::string> a, std::string cwd) {
    say("handover " + nlohmann::json{{"args", a}, {"cwd", cwd}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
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
