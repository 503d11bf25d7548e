// Test support for the update client (see support.hpp).
#include "support.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "norvel/posix/unique_fd.hpp"

namespace norvel::update::test {

// The command goes through the shell, and std::system returns the raw wait status, which is 0 only
// for a normal exit with code 0. ASSERT_EQ in a void function returns only from run itself, so the
// caller keeps going after a failed command unless it checks for gtest's fatal failure.
void run(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

// Reads the whole file as raw bytes. A missing or unreadable file gives an empty string and no
// error, because nothing is inserted from the failed stream.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Creates or truncates the file and writes the bytes unchanged. Binary mode keeps "\n" as given.
// Open or write errors are not reported.
void write_file(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Standard Base64 with "=" padding. For example, "ab" skips the loop (0 + 2 < 2 is false) and
// takes the two-byte branch. The bits 011000 010110 0010(00) select indices 24, 22 and 8, and the
// result is "YWI=".
std::string base64(const std::string& bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Each pass packs a whole 3-byte group into 24 bits and emits four 6-bit indices, from bit 18
  // down to bit 0. After the loop, i points at the 0, 1 or 2 bytes that are left.
  for (; i + 2 < bytes.size(); i += 3) {
    // Each char is cast through uint8_t first, so a negative char cannot sign-extend into the high
    // bits.
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
             std::uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += table[(n >> k) & 63];
  }
  // One leftover byte gives two characters and "==". Two leftover bytes give three characters and
  // "=". No leftover adds nothing, so an empty input gives "".
  if (i + 1 == bytes.size()) {
    auto n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// Makes two self-signed P-256 authorities with unencrypted keys that are valid for two days, then
// two leaf certificates signed only by "ca". Every path is placed inside single quotes in the
// shell command, so dir must not contain a single quote.
certificates::certificates(const fs::path& dir) {
  auto d = dir.string();
  auto make_ca = [&](const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=" + name +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" + d +
        "/" + name + ".key' -out '" + d + "/" + name + ".pem' 2>/dev/null");
  };
  make_ca("ca");
  make_ca("other-ca");
  // The extension file is written first because "openssl x509 -req" takes the SAN and usage from
  // -extfile, not from the CSR. -CAcreateserial creates the serial file beside ca.pem the first
  // time a leaf is signed.
  auto make_leaf = [&](const std::string& name, const std::string& san) {
    write_file(dir / (name + ".ext"),
               "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=" + name + "' -keyout '" +
        d + "/" + name + ".key' -out '" + d + "/" + name + ".csr' 2>/dev/null");
    run("openssl x509 -req -days 2 -in '" + d + "/" + name + ".csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
        "/ca.key' -CAcreateserial -extfile '" + d + "/" + name + ".ext' -out '" + d + "/" + name + ".pem' 2>/dev/null");
  };
  // The server leaf names both the IP and the DNS name, so URLs of either form verify. The SAN of
  // wrong-name matches neither, which makes a chain that is valid but has the wrong name.
  make_leaf("server", "IP:127.0.0.1,DNS:localhost");
  make_leaf("wrong-name", "DNS:wrong-name.example");
  ca_file = dir / "ca.pem";
  other_ca_file = dir / "other-ca.pem";
  server_cert = dir / "server.pem";
  server_key = dir / "server.key";
  wrong_name_cert = dir / "wrong-name.pem";
  wrong_name_key = dir / "wrong-name.key";
}

// -W makes a key without a password, so signing needs no prompt. -f overwrites an existing pair in
// dir.
minisign_key::minisign_key(const fs::path& dir) {
  public_file = dir / "minisign.pub";
  secret_file = dir / "minisign.key";
  run("minisign -G -W -f -p '" + public_file.string() + "' -s '" + secret_file.string() + "' >/dev/null");
}

// The Base64 covers the whole public key file, including its comment line, not only the key line.
std::string minisign_key::pubkey_setting() const { return base64(read_file(public_file)); }

std::string minisign_key::sign(const fs::path& file, const std::string& trusted_comment, bool legacy) const {
  auto sig = file.string() + ".minisig";
  // The comment goes through a file so that tabs and quotes reach minisign unchanged.
  auto comment_file = file.string() + ".comment";
  write_file(comment_file, trusted_comment);
  run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + secret_file.string() + "' -m '" +
      file.string() + "' -x '" + sig + "' -t \"$(cat '" + comment_file + "')\" >/dev/null");
  return base64(read_file(sig));
}

// bind_to_any_port picks a free port before the thread starts, so port_ is set when the
// constructor returns. wait_for then blocks until listen_after_bind is running; its result is
// ignored.
https_server::https_server(const fs::path& cert, const fs::path& key)
    : server_(std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str())) {
  if (!server_->is_valid()) throw std::runtime_error("cannot start the HTTPS server");
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  wait_for([this] { return server_->is_running(); });
}

// stop() must come first: it makes listen_after_bind return, and without it join would wait
// forever.
https_server::~https_server() {
  server_->stop();
  thread_.join();
}

std::string https_server::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Keeps the OpenSSL context and the listening socket out of the header. The context is freed here,
// and unique_fd closes the socket.
struct raw_tls_server::impl {
  SSL_CTX* ctx = nullptr;
  norvel::posix::unique_fd listener;
  ~impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

// The TLS context is loaded before any socket exists, and any failure throws before a thread is
// started. The thread is started last because serve reads port_, the listener and the context.
raw_tls_server::raw_tls_server(const fs::path& cert, const fs::path& key, std::string response, bool stall)
    : impl_(std::make_unique<impl>()), response_(std::move(response)), stall_(stall) {
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx || SSL_CTX_use_certificate_chain_file(impl_->ctx, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(impl_->ctx, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    throw std::runtime_error("cannot set up TLS");
  }
  impl_->listener.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The zeroed address leaves the port at 0, so the kernel picks one, and getsockname reads it
  // back into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listener.get(), 16) != 0 ||
      ::getsockname(impl_->listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// serve sees stopping_ within one 50 ms poll timeout. impl_ is destroyed after this body, so the
// context outlives the thread.
raw_tls_server::~raw_tls_server() {
  stopping_ = true;
  thread_.join();
}

std::string raw_tls_server::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

// Handles connections one at a time on the server thread. The 50 ms poll timeout makes the loop
// recheck stopping_ even when no one connects. connections_ counts every accepted TCP connection,
// including those whose handshake fails.
void raw_tls_server::serve() {
  std::vector<std::pair<norvel::posix::unique_fd, SSL*>> open;
  while (!stopping_) {
    pollfd p{impl_->listener.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    norvel::posix::unique_fd fd(::accept4(impl_->listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) continue;
    ++connections_;
    SSL* ssl = SSL_new(impl_->ctx);
    SSL_set_fd(ssl, fd.get());
    if (SSL_accept(ssl) == 1) {
      // Read the request head, then answer.
      std::string request;
      char buf[4096];
      // Reads only up to the blank line that ends the request head; any body is ignored. The loop
      // stops early when the peer closes or errors.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // The whole response goes out in one SSL_write. An empty response sends nothing, so the
      // client sees only the close, or silence when stalling.
      if (!response_.empty()) SSL_write(ssl, response_.data(), static_cast<int>(response_.size()));
    }
    // When stalling, the socket and SSL object stay in `open` until serve returns, so the client
    // never sees a close.
    if (stall_) {
      open.emplace_back(std::move(fd), ssl);
      continue;
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  // Only the SSL objects are freed here. The sockets close when `open` is destroyed right after.
  for (auto& [fd, ssl] : open) SSL_free(ssl);
}

// Polls every 10 ms on the steady clock. After the limit it checks once more, so a condition that
// became true during the last sleep still counts.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return condition();
}

}  // namespace norvel::update::test
