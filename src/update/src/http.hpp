// One HTTP GET through libcurl, abandonable by a stop token or a deadline. Worker threads only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "norvel/update/error.hpp"

namespace norvel::update::detail {

struct http_request {
  std::string url;
  std::string accept;
  std::string user_agent;
  std::string ca_file;       // empty: the system store
  bool https_only = true;    // also for every redirect
  // When true, curl does not frame the body by Content-Length (the sink does, from the declared
  // length), so that a Content-Length that is not a plain number still lets the body through.
  bool own_length_framing = false;
  std::chrono::seconds stall_limit{60};
};

enum class sink_action { go_on, done, fail };

// Receives the final response (redirects and interim responses are not shown to it).
class http_sink {
 public:
  virtual ~http_sink() = default;
  // The final response's status and declared length; on `fail`, error() is the result.
  virtual sink_action on_head(long status, std::optional<std::uint64_t> declared) = 0;
  virtual sink_action on_body(std::span<const std::uint8_t> chunk) = 0;
  virtual error take_error() = 0;
};

// The Content-Length rule: optional white space, an optional "+", one or more ASCII digits that
// fit 64 bits, optional white space; anything else is no declared length.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Runs the request. Yields the final status once the sink has seen the whole response or said
// `done`; a transport failure, the sink's error, the stop request or the deadline otherwise.
[[nodiscard]] tl::expected<long, error> perform(const http_request& request, http_sink& sink,
                                                std::stop_token stop,
                                                std::chrono::steady_clock::time_point deadline);

}  // namespace norvel::update::detail
