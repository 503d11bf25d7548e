// Fuzz target: the single-instance hand-over message. Whatever decodes encodes back to the same
// bytes, and every hand-over (here well below the size limit) decodes from its encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../check.hpp"
#include "norvel/shell/gtk/detail/single_instance.hpp"

namespace {

using norvel::fuzz::check;
namespace detail = norvel::shell::gtk::services::detail;

constexpr std::size_t LENGTH_PREFIX = 4;

// The input read as texts separated by NUL: the working folder, then the arguments.
detail::hand_over texts_of(std::string_view input) {
  detail::hand_over h;
  auto next = [&] {
    const auto nul = input.find('\0');
    std::string text(input.substr(0, nul));
    input = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    return text;
  };
  h.cwd = next();
  while (!input.empty()) h.args.push_back(next());
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  // The input as a whole message, as the running instance receives it.
  if (auto h = detail::decode_hand_over_message(input))
    check(detail::encode_hand_over(*h) == input, "a decoded message encodes back to its bytes");
  // The input as a payload.
  if (auto h = detail::decode_hand_over(input)) {
    const auto again = detail::encode_hand_over(*h);
    check(again.size() == LENGTH_PREFIX + input.size() && again.substr(LENGTH_PREFIX) == input,
          "a decoded payload encodes back to its bytes");
  }
  // The input as the texts of a hand-over.
  const auto h = texts_of(input);
  const auto message = detail::encode_hand_over(h);
  check(message.size() >= LENGTH_PREFIX, "a message has its length prefix");
  const auto decoded = detail::decode_hand_over_message(message);
  check(decoded && *decoded == h, "a hand-over decodes from its encoding unchanged");
  return 0;
}
