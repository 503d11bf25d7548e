// A local HTTP server on 127.0.0.1 that records every request it receives, for tests of what a
// client sends and how it takes each kind of answer. Test code only; any thread.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "norvel/posix/unique_fd.hpp"

namespace norvel::test {

// A target server that records every request it receives. It either answers with a status,
// drops the connection as soon as the request has arrived (a server that refuses to answer), or
// holds the connection open without ever answering.
class recording_server {
 public:
  enum class mode { answer, drop, hold };

  struct request {
    std::string method;
    std::string target;
    std::string head;  // the request line and header fields
    std::chrono::steady_clock::time_point arrived;
    std::optional<std::chrono::steady_clock::time_point> ended;  // answered, dropped, or closed by the client
  };

  // `header_fields`: further fields of every answer, each line ended by CRLF (e.g. a
  // Cross-Origin-Resource-Policy, or the Location of a redirect).
  explicit recording_server(mode m, int status = 200, std::string header_fields = {})
      : mode_(m), status_(status), header_fields_(std::move(header_fields)) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      throw std::runtime_error("recording_server: cannot listen");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) != 0) throw std::runtime_error("recording_server: pipe");
    wake_read_.reset(wake[0]);
    wake_write_.reset(wake[1]);
    thread_ = std::thread([this] { loop(); });
  }
  ~recording_server() {
    const char c = 0;
    [[maybe_unused]] auto n = ::write(wake_write_.get(), &c, 1);
    thread_.join();
  }
  recording_server(const recording_server&) = delete;
  recording_server& operator=(const recording_server&) = delete;

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  std::vector<request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& method) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_) n += r.method == method;
    return n;
  }
  // The largest number of requests that were in flight at one time.
  std::size_t max_in_flight() const {
    std::lock_guard lock(mutex_);
    return max_in_flight_;
  }

 private:
  struct conn {
    norvel::posix::unique_fd fd;
    std::string buffer;
    std::optional<std::size_t> request;  // index into requests_ once the head has arrived
  };

  void loop() {
    for (;;) {
      std::vector<pollfd> fds{{wake_read_.get(), POLLIN, 0}, {listener_.get(), POLLIN, 0}};
      for (const auto& c : conns_) fds.push_back({c.fd.get(), POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        norvel::posix::unique_fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd) conns_.push_back({std::move(fd), {}, std::nullopt});
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!fds[i].revents) continue;
        auto it = std::find_if(conns_.begin(), conns_.end(), [&](const conn& c) { return c.fd.get() == fds[i].fd; });
        char buf[4096];
        const auto n = ::recv(it->fd.get(), buf, sizeof buf, 0);
        if (n <= 0) {
          finish(*it);
          conns_.erase(it);
          continue;
        }
        it->buffer.append(buf, static_cast<std::size_t>(n));
        if (!it->request && it->buffer.find("\r\n\r\n") != std::string::npos) {
          if (!on_request(*it)) conns_.erase(it);
        }
      }
    }
  }

  // Records the request whose head has arrived and acts by mode; false when the connection is done.
  bool on_request(conn& c) {
    const auto line_end = c.buffer.find("\r\n");
    const auto line = c.buffer.substr(0, line_end);
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    {
      std::lock_guard lock(mutex_);
      requests_.push_back({line.substr(0, sp1), line.substr(sp1 + 1, sp2 - sp1 - 1),
                           c.buffer.substr(0, c.buffer.find("\r\n\r\n")), std::chrono::steady_clock::now(), std::nullopt});
      c.request = requests_.size() - 1;
      std::size_t open = 0;
      for (const auto& r : requests_) open += !r.ended;
      max_in_flight_ = std::max(max_in_flight_, open);
    }
    switch (mode_) {
      case mode::answer: {
        const std::string body = "<!doctype html><title>target</title><p>status " + std::to_string(status_);
        const std::string head = "HTTP/1.1 " + std::to_string(status_) + " Status\r\nContent-Type: text/html\r\n" +
                                 header_fields_ + "Content-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n";
        const std::string out = requests_.back().method == "HEAD" ? head : head + body;
        [[maybe_unused]] auto n = ::send(c.fd.get(), out.data(), out.size(), MSG_NOSIGNAL);
        finish(c);
        return false;
      }
      case mode::drop: {
        const linger hard{1, 0};  // close with a reset
        ::setsockopt(c.fd.get(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
        finish(c);
        return false;
      }
      case mode::hold:
        return true;
    }
    return true;
  }

  void finish(conn& c) {
    if (!c.request) return;
    std::lock_guard lock(mutex_);
    if (!requests_[*c.request].ended) requests_[*c.request].ended = std::chrono::steady_clock::now();
  }

  mode mode_;
  int status_;
  std::string header_fields_;
  norvel::posix::unique_fd listener_;
  int port_ = 0;
  norvel::posix::unique_fd wake_read_;
  norvel::posix::unique_fd wake_write_;
  std::vector<conn> conns_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<request> requests_;
  std::size_t max_in_flight_ = 0;
};

}  // namespace norvel::test
