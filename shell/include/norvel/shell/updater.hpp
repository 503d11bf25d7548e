// The shell's update client as the application uses it: the check, the download with progress,
// the signature check and the install. check and download block their calling worker thread
// (never call them on the main thread); everything here may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvel/shell/result.hpp"
#include "norvel/url/url.hpp"

namespace norvel::shell {

// The update client's description of an available update, as its check returned it.
struct update_description {
  std::string current_version;  // the running version, "0.2.0"
  std::string version;          // the offered version
  url::url download_url;
  std::string signature;        // Base64 minisign signature of the package
  nlohmann::json raw_json;      // the manifest as received
};

// The bytes of a downloaded package: owned, read-only, move-only (never copied whole).
class update_package {
 public:
  update_package() = default;
  explicit update_package(std::vector<std::uint8_t> bytes) {
    auto held = std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
    bytes_ = {held->data(), held->size()};
    owner_ = std::move(held);
  }
  // Bytes that `owner` keeps alive.
  update_package(std::shared_ptr<const void> owner, std::span<const std::uint8_t> bytes)
      : owner_(std::move(owner)), bytes_(bytes) {}
  update_package(update_package&& other) noexcept
      : owner_(std::move(other.owner_)), bytes_(std::exchange(other.bytes_, {})) {}
  update_package& operator=(update_package&& other) noexcept {
    owner_ = std::move(other.owner_);
    bytes_ = std::exchange(other.bytes_, {});
    return *this;
  }
  update_package(const update_package&) = delete;
  update_package& operator=(const update_package&) = delete;

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::shared_ptr<const void> owner_;
  std::span<const std::uint8_t> bytes_;
};

// Called once per received chunk, before the chunk is kept: its length and the declared length
// (none when the response declares no usable Content-Length).
using update_progress = std::function<void(std::uint64_t chunk_len, std::optional<std::uint64_t> declared)>;

using update_clock = std::chrono::steady_clock;
inline constexpr update_clock::time_point no_deadline = update_clock::time_point::max();

class update_client {
 public:
  virtual ~update_client() = default;

  // Prepares a checker from the configuration's update settings and asks the update service:
  // an update, none (nullopt), or an error (also for settings that cannot be used). A stop
  // request or the deadline (on the task runtime's clock) abandons the wait.
  [[nodiscard]] virtual result<std::optional<update_description>> check(std::stop_token stop = {},
                                                                        update_clock::time_point deadline = no_deadline) = 0;

  // GET of the package (Accept "application/octet-stream", a 2xx status required), `progress`
  // once per chunk, the whole package verified against the update's signature at the end.
  [[nodiscard]] virtual result<update_package> download(const update_description& update,
                                                        const update_progress& progress, std::stop_token stop = {},
                                                        update_clock::time_point deadline = no_deadline) = 0;

  // The package's signature with the configured public key.
  [[nodiscard]] virtual result<void> verify(const update_description& update, std::span<const std::uint8_t> bytes) = 0;

  // Verifies, then starts the package's installer in the configured install mode; once it has
  // started the process ends with exit code 0, so a caller goes on only after a failure.
  [[nodiscard]] virtual result<void> install(const update_description& update, std::span<const std::uint8_t> bytes) = 0;
};

}  // namespace norvel::shell
