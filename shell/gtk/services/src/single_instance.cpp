// The single-instance guard over an abstract Unix socket.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

#include "glib_handles.hpp"
#include "norvel/shell/gtk/detail/single_instance.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {
namespace detail {
namespace {

class unique_fd {
 public:
  unique_fd() = default;
  explicit unique_fd(int fd) : fd_(fd) {}
  unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  unique_fd& operator=(unique_fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~unique_fd() { reset(); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

std::pair<sockaddr_un, socklen_t> abstract_address(const std::string& name) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path[0] stays NUL: the abstract namespace; the name is not NUL-terminated.
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  return {addr, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size())};
}

void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t get_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

int millis_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(left.count());
}

// Waits for `events` on `fd` until `deadline`; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, millis_until(deadline));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool write_all(int fd, const char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLOUT, deadline)) return false;
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool read_all(int fd, char* data, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    if (!wait_for(fd, POLLIN, deadline)) return false;
    ssize_t n = ::recv(fd, data, size, MSG_DONTWAIT);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred.uid;
}

}  // namespace

std::string instance_socket_name(const std::string& identifier, unsigned uid) {
  std::string id = identifier;
  constexpr std::size_t max_identifier = 64;
  if (id.size() > max_identifier || id.find('\0') != std::string::npos) {
    // FNV-1a keeps long or odd identifiers inside the socket name's length.
    std::uint64_t h = 1469598103934665603ull;
    for (unsigned char c : identifier) h = (h ^ c) * 1099511628211ull;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    id = buf;
  }
  return "norvel-single-instance/" + id + "/" + std::to_string(uid);
}

std::string encode_hand_over(const hand_over& h) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(h.args.size() + 1));
  put_u32(payload, static_cast<std::uint32_t>(h.cwd.size()));
  payload += h.cwd;
  for (const auto& a : h.args) {
    put_u32(payload, static_cast<std::uint32_t>(a.size()));
    payload += a;
  }
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  return message + payload;
}

std::optional<hand_over> decode_hand_over(const std::string& payload) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t left = payload.size();
  auto take_u32 = [&](std::uint32_t& v) {
    if (left < 4) return false;
    v = get_u32(p);
    p += 4;
    left -= 4;
    return true;
  };
  std::uint32_t count = 0;
  if (!take_u32(count) || count == 0 || count > left / 4) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!take_u32(len) || len > left) return std::nullopt;
    texts.emplace_back(reinterpret_cast<const char*>(p), len);
    p += len;
    left -= len;
  }
  if (left != 0) return std::nullopt;
  hand_over h;
  h.cwd = std::move(texts.front());
  h.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  return h;
}

send_outcome send_hand_over(const std::string& name, const hand_over& h, std::chrono::steady_clock::time_point deadline) {
  unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return send_outcome::no_listener;
  auto [addr, len] = abstract_address(name);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) return send_outcome::no_listener;
  // A listener of another user must not learn our arguments.
  auto uid = peer_uid(fd.get());
  if (!uid || *uid != ::getuid()) return send_outcome::foreign_listener;
  const std::string message = encode_hand_over(h);
  if (!write_all(fd.get(), message.data(), message.size(), deadline)) return send_outcome::no_answer;
  char ack = 0;
  if (!read_all(fd.get(), &ack, 1, deadline) || ack != hand_over_ack) return send_outcome::no_answer;
  return send_outcome::acknowledged;
}

}  // namespace detail

struct single_instance::impl {
  detail::unique_fd listener;
  detail::unique_fd stop_read, stop_write;
  std::thread thread;

  ~impl() {
    if (thread.joinable()) {
      char b = 1;
      [[maybe_unused]] auto n = ::write(stop_write.get(), &b, 1);
      thread.join();
    }
  }

  // Serves second starts one after the other; a peer gets at most a second to deliver.
  void serve(callback on_second_instance) {
    for (;;) {
      pollfd fds[2] = {{listener.get(), POLLIN, 0}, {stop_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents) return;
      if (!(fds[0].revents & POLLIN)) continue;
      detail::unique_fd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!peer) continue;
      auto uid = detail::peer_uid(peer.get());
      if (!uid || *uid != ::getuid()) continue;  // refused: another user's process
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
      unsigned char prefix[4];
      if (!detail::read_all(peer.get(), reinterpret_cast<char*>(prefix), 4, deadline)) continue;
      const std::uint32_t size = detail::get_u32(prefix);
      if (size > detail::max_hand_over_bytes) continue;
      std::string payload(size, '\0');
      if (!detail::read_all(peer.get(), payload.data(), size, deadline)) continue;
      auto h = detail::decode_hand_over(payload);
      if (!h) continue;
      const char ack = detail::hand_over_ack;
      detail::write_all(peer.get(), &ack, 1, deadline);
      if (on_second_instance) {
        detail::post_to_main(
            [cb = on_second_instance, h = std::move(*h)]() mutable { cb(std::move(h.args), std::move(h.cwd)); },
            false);
      }
    }
  }
};

single_instance::single_instance(bool primary, std::unique_ptr<impl> p) : primary_(primary), impl_(std::move(p)) {}
single_instance::~single_instance() = default;

result<std::unique_ptr<single_instance>> single_instance::acquire(const std::string& identifier,
                                                                   const std::vector<std::string>& args,
                                                                   const std::string& cwd, callback on_second_instance) {
  if (identifier.empty()) return fail(errc::invalid_argument, "the single-instance guard needs an identifier");
  const std::string name = detail::instance_socket_name(identifier, ::getuid());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    detail::unique_fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(errc::platform, std::string("cannot create the instance socket: ") + std::strerror(errno));
    auto [addr, len] = detail::abstract_address(name);
    // Binding an abstract name is atomic: of simultaneous first starts exactly one succeeds.
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) {
      if (::listen(fd.get(), 64) != 0)
        return fail(errc::platform, std::string("cannot listen on the instance socket: ") + std::strerror(errno));
      int pipe_fds[2];
      if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
        return fail(errc::platform, std::string("cannot create the guard's pipe: ") + std::strerror(errno));
      auto p = std::make_unique<impl>();
      p->listener = std::move(fd);
      p->stop_read = detail::unique_fd(pipe_fds[0]);
      p->stop_write = detail::unique_fd(pipe_fds[1]);
      p->thread = std::thread([raw = p.get(), cb = std::move(on_second_instance)]() mutable { raw->serve(std::move(cb)); });
      return std::unique_ptr<single_instance>(new single_instance(true, std::move(p)));
    }
    if (errno != EADDRINUSE)
      return fail(errc::platform, std::string("cannot bind the instance socket: ") + std::strerror(errno));
    fd.reset();

    switch (detail::send_hand_over(name, detail::hand_over{args, cwd}, deadline)) {
      case detail::send_outcome::acknowledged:
      case detail::send_outcome::no_answer:
        return std::unique_ptr<single_instance>(new single_instance(false, nullptr));
      case detail::send_outcome::foreign_listener:
        // Another user's process holds our name: hand nothing over and run unguarded.
        std::fprintf(stderr, "single-instance guard: the instance socket belongs to another user; running unguarded\n");
        return std::unique_ptr<single_instance>(new single_instance(true, nullptr));
      case detail::send_outcome::no_listener:
        // The name is bound but nobody listens yet (a first start between bind and listen) or
        // the running instance is just ending: try again until the deadline.
        if (std::chrono::steady_clock::now() >= deadline)
          return std::unique_ptr<single_instance>(new single_instance(false, nullptr));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        break;
    }
  }
}

}  // namespace norvel::shell::gtk::services
