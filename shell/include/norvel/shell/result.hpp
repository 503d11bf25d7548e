// Error values of the window shell. Plain values; any thread.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace norvel::shell {

enum class errc {
  loop_ended,        // the event loop has ended (or never ran); requests fail at once
  window_gone,       // the window or its web view no longer exists
  label_taken,       // a window with that label exists already
  no_window,         // the calling web view belongs to no window
  not_supported,     // the platform offers no such operation
  not_found,         // a file, folder, command or record that is not there
  invalid_argument,  // an argument the operation cannot take
  refused,           // the access-control check refused a command call
  io,                // a file-system or process error
  platform,          // any other failure reported by the platform
};

struct error {
  errc code = errc::platform;
  std::string message;
};

template <class T>
using result = tl::expected<T, error>;

inline tl::unexpected<error> fail(errc code, std::string message) {
  return tl::unexpected<error>(error{code, std::move(message)});
}

}  // namespace norvel::shell
