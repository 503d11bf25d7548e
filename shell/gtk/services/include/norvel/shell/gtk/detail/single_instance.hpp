// Internals of the single-instance guard, visible to its tests: the bus name, the hand-over's
// format and the sending side. The names and the format are pure functions (any thread);
// send_hand_over blocks its caller (any thread).
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "norvel/shell/result.hpp"

namespace norvel::shell::gtk::services::detail {

// The well-known name owned on the session bus for an application identifier: the identifier
// itself when it is a valid bus name (app.norvel.desktop), else a valid name made from it
// (characters outside [A-Za-z0-9_-] become '_', an element that is empty or begins with a digit
// gets a leading '_', a single element gets ".instance", an over-long result becomes a hash).
std::string instance_bus_name(const std::string& identifier);
// The object path of the guard's object under that name ("app.norvel.desktop" →
// "/app/norvel/desktop").
std::string instance_object_path(const std::string& bus_name);

inline constexpr const char* instance_interface = "app.norvel.SingleInstance";
// HandOver(ay message): the message written by encode_hand_over; an empty answer acknowledges it.
inline constexpr const char* hand_over_method = "HandOver";

struct hand_over {
  std::vector<std::string> args;
  std::string cwd;
  friend bool operator==(const hand_over&, const hand_over&) = default;
};

// Message format: a 4-byte big-endian length of the payload, then the payload: the number of texts
// (4 bytes, big-endian), then each text as a 4-byte big-endian length and its bytes; the working
// folder comes first, the arguments follow. Texts are bytes: arguments and folders need not be
// UTF-8.
std::string encode_hand_over(const hand_over& h);
// Decodes a payload (without its length prefix); nullopt when it is malformed.
std::optional<hand_over> decode_hand_over(const std::string& payload);
// Decodes a whole message (length prefix and payload); nullopt when it is malformed or larger
// than max_hand_over_bytes.
std::optional<hand_over> decode_hand_over_message(const std::string& message);

inline constexpr std::size_t max_hand_over_bytes = 1u << 20;

enum class send_outcome { acknowledged, no_answer, no_listener, foreign_listener };

// Hands `h` over to the owner of `bus_name` on `bus`: looks the owner's unique name up, checks that
// it runs under this process's user id (foreign_listener otherwise, and nothing is sent), calls
// HandOver on that unique name and waits for the answer until `deadline`. no_listener when nobody
// owns the name; no_answer when the call fails or times out.
send_outcome send_hand_over(GDBusConnection* bus, const std::string& bus_name, const hand_over& h,
                            std::chrono::steady_clock::time_point deadline);

}  // namespace norvel::shell::gtk::services::detail
