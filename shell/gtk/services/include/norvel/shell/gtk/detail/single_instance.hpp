// Internals of the single-instance guard, visible to its tests: the socket name and the wire
// format of a hand-over. Pure functions; any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "norvel/shell/result.hpp"

namespace norvel::shell::gtk::services::detail {

// The abstract socket name (without the leading NUL) for an identifier and a user id.
std::string instance_socket_name(const std::string& identifier, unsigned uid);

struct hand_over {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const hand_over&, const hand_over&) = default;
};

// Wire format: a 4-byte big-endian length of the payload, then the payload: the number of texts
// (4 bytes, big-endian), then each text as a 4-byte big-endian length and its bytes; the working
// folder comes first, the arguments follow. The acknowledgement is the one byte 'A'.
std::string encode_hand_over(const hand_over& h);
// Decodes a payload (without its length prefix); nullopt when it is malformed.
std::optional<hand_over> decode_hand_over(const std::string& payload);

inline constexpr std::size_t max_hand_over_bytes = 1u << 20;
inline constexpr char hand_over_ack = 'A';

enum class send_outcome { acknowledged, no_answer, no_listener, foreign_listener };

// Connects to the abstract socket `name`, checks that the listener runs under this process's user
// id, sends the hand-over and waits for the acknowledgement until `deadline`.
send_outcome send_hand_over(const std::string& name, const hand_over& h,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace norvel::shell::gtk::services::detail
