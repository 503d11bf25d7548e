// The application's state record `Desktop`, the pending update it holds, and the label filter of
// the window-state store. Any thread (every field behind its own mutex).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "norvel/shell/updater.hpp"

namespace norvel {

// A downloaded update that waits to be installed: the update client's description of it and the
// package bytes, whose signature the download has verified. Move-only.
struct PendingUpdate {
  shell::update_description update;
  shell::update_package bytes;
};

// Locks a value of its own for the duration of `fn`.
template <class T>
class guarded {
 public:
  template <class F>
  auto with(F&& fn) {
    std::lock_guard l(mu_);
    return fn(value_);
  }

 private:
  std::mutex mu_;
  T value_{};
};

// The one application state record per process, registered with the shell before it is built.
struct Desktop {
  guarded<std::optional<PendingUpdate>> pending_update;
  guarded<std::optional<std::uint32_t>> unread_count;
  // The main window has been made once: the start-up phase is over, and a main window that is gone
  // was closed by the user.
  std::atomic<bool> main_window_made{false};
};

// The dashboard pages whose load clears the unread count and which are never remembered.
inline constexpr std::array<std::string_view, 4> EXCLUDED_PATHS{"/login", "/change-password", "/reset-password",
                                                               "/trial-ended"};

// True exactly for the label "main" (byte for byte).
[[nodiscard]] bool is_main_label(std::string_view label);

}  // namespace norvel
