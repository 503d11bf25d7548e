// Error values of the update client (settings, check, download, signature, install). Any thread.
#pragma once

#include <string>
#include <string_view>

namespace norvel::update {

enum class errc {
  invalid_settings,  // the updater settings are malformed or an endpoint is not https
  invalid_endpoint,  // an endpoint no longer parses after substitution
  transport,         // connection, TLS, redirect or read failure
  http_status,       // a status outside 200-299 where one is required
  too_large,         // a body above the configured limit
  truncated,         // the body ended before its declared length
  stalled,           // no byte arrived within the stall limit
  json,              // the manifest body is not one JSON value
  manifest,          // the JSON value does not read as an update manifest
  no_release,        // no endpoint offered a manifest
  no_platform,       // a newer release without an entry for this platform
  signature,         // malformed key or signature, or a failed verification
  install,           // the package could not be written or the installer not started
  cancelled,         // the caller's stop request ended the operation
  timed_out,         // the caller's deadline passed
};

struct error {
  errc code;
  std::string message;  // for logs; never shown to the user
};

std::string_view to_string(errc code) noexcept;

}  // namespace norvel::update
