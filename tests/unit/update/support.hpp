// Test support for the update client: temporary folders, a certificate authority made by the
// test, minisign keys and signatures made by the real minisign program, and HTTPS servers
// (cpp-httplib for ordinary answers, a raw TLS responder for malformed ones).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/temp_dir.hpp"

namespace norvel::update::test {

namespace fs = std::filesystem;

using norvel::test::temp_dir;

// Runs a shell command; fails the test when it does not exit with 0.
void run(const std::string& command);
std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& content);
std::string base64(const std::string& bytes);

// A CA and server certificates signed by it (for 127.0.0.1 and localhost, or another name).
struct certificates {
  explicit certificates(const fs::path& dir);
  fs::path ca_file;          // the test's authority
  fs::path other_ca_file;    // an authority that signed nothing here
  fs::path server_cert, server_key;          // 127.0.0.1 and localhost
  fs::path wrong_name_cert, wrong_name_key;  // only "wrong-name.example"
};

// A minisign key pair made with `minisign -G`.
struct minisign_key {
  explicit minisign_key(const fs::path& dir);
  fs::path public_file, secret_file;
  std::string pubkey_setting() const;  // Base64 of the public key file
  // Signs `file` with the real tool; returns Base64 of the signature file.
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const;
};

// cpp-httplib HTTPS server on 127.0.0.1 with a port chosen by the system.
class https_server {
 public:
  https_server(const fs::path& cert, const fs::path& key);
  ~https_server();
  // Register routes before the first request; the server already listens.
  httplib::SSLServer& http() { return *server_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
};

// A TLS server that answers every connection with the given raw bytes and then closes, or
// (with stall) keeps the connection open and silent until the server is destroyed.
class raw_tls_server {
 public:
  raw_tls_server(const fs::path& cert, const fs::path& key, std::string response, bool stall = false);
  ~raw_tls_server();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  int connections() const { return connections_.load(); }

 private:
  void serve();
  struct impl;
  std::unique_ptr<impl> impl_;
  std::string response_;
  bool stall_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// Waits for a condition with a generous limit.
bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(20));

}  // namespace norvel::update::test
