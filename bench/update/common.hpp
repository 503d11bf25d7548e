// Shared helpers of the update benchmarks: temporary folders, shell commands, timing of child
// processes with their peak memory, a package of a given size signed by the real minisign.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"

namespace norvel::update::bench {

namespace fs = std::filesystem;
using seconds_d = std::chrono::duration<double>;

// Runs the command through the shell and throws std::runtime_error with the command text when
// std::system reports anything but zero, so a failed step in the signed_package constructor aborts
// the whole benchmark.
inline void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// Reads the whole file as raw bytes; a file that cannot be opened yields an empty string rather
// than an error.
inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Standard padded base64: each byte shifts 8 bits into acc, and every full 6 bits emit one
// character; bits above the low 14 are never read, so acc overflowing is harmless. Example: the
// single byte 0x4D emits (0x4D >> 2) & 63 = 19 ('T'), leaves 2 bits, the tail emits (0x4D << 4) &
// 63 = 16 ('Q'), and padding gives "TQ==".
inline std::string base64_of_file(const fs::path& p) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto bytes = read_file(p);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += table[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += table[(acc << (6 - bits)) & 63];
  while (out.size() % 4) out += '=';
  return out;
}

using norvel::test::temp_dir;

// A package of `size` pseudo-random bytes with a prehashed minisign signature of the real tool.
struct signed_package {
  fs::path file, public_key, signature;
  std::string pubkey_setting, signature_setting;

  // Creates the package, a password-less key pair (-W) and a signature whose trusted comment names
  // package.bin and version 0.3.0, the version the verifier must be given; the settings hold the
  // key and signature files whole in base64.
  signed_package(const fs::path& dir, std::size_t size) {
    file = dir / "package.bin";
    public_key = dir / "minisign.pub";
    signature = dir / "package.bin.minisig";
    run("head -c " + std::to_string(size) + " /dev/urandom > '" + file.string() + "'");
    run("minisign -G -W -f -p '" + public_key.string() + "' -s '" + (dir / "minisign.key").string() + "' >/dev/null");
    run("minisign -S -s '" + (dir / "minisign.key").string() + "' -m '" + file.string() + "' -x '" +
        signature.string() + "' -t \"$(printf 'timestamp:1\\tfile:package.bin\\tversion:0.3.0')\" >/dev/null");
    pubkey_setting = base64_of_file(public_key);
    signature_setting = base64_of_file(signature);
  }
};

// status keeps the raw wait status, -1 until the child is reaped; zero means a normal exit with
// code 0.
struct child_result {
  double seconds = 0;
  long max_rss_kib = 0;
  int status = -1;
};

// Runs argv as a child process; wall time and the child's peak resident memory.
inline child_result time_child(const std::vector<std::string>& args, bool quiet = true) {
  // The pointers point into args, which outlives the exec call.
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The clock starts before fork, so the time includes process creation and exec.
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (quiet) {
      // Only standard output is silenced; the child's errors still reach stderr.
      std::FILE* null = std::fopen("/dev/null", "w");
      if (null) ::dup2(::fileno(null), 1);
    }
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // A child whose exec fails exits with 127, so its status is nonzero.
  child_result r;
  struct rusage usage{};
  int status = 0;
  ::wait4(pid, &status, 0, &usage);
  r.seconds = seconds_d(std::chrono::steady_clock::now() - start).count();
  // On Linux ru_maxrss is in kilobytes.
  r.max_rss_kib = usage.ru_maxrss;
  r.status = status;
  return r;
}

// Takes the upper middle element for an even count; the vector must not be empty.
inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace norvel::update::bench
