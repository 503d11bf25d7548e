// Fuzz target: arbitrary bytes parsed with and without a base; every result must re-parse to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "norvel/url/url.hpp"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Exercises the getters and checks that the serialization is a fixed point of the parser.
void check_result(const norvel::url::url& u) {
  auto again = norvel::url::parse(u.href());
  check(again.has_value());
  check(again->href() == u.href());
  check(again->origin().serialize() == u.origin().serialize());
  // The getters must describe the same text the serialization holds.
  std::string rebuilt = std::string(u.protocol());
  if (u.has_host()) {
    rebuilt += "//";
    if (u.has_credentials()) {
      rebuilt += u.username();
      if (!u.password().empty()) rebuilt += ":" + std::string(u.password());
      rebuilt += "@";
    }
    rebuilt += u.host_port();
  } else if (!u.has_opaque_path() && u.pathname().substr(0, 2) == "//") {
    rebuilt += "/.";
  }
  rebuilt += u.pathname();
  if (u.query()) rebuilt += "?" + std::string(*u.query());
  if (u.fragment()) rebuilt += "#" + std::string(*u.fragment());
  check(rebuilt == u.href());
  (void)norvel::url::same_origin(u.origin(), u.origin());
}

const norvel::url::url& base_at(std::size_t i) {
  static const norvel::url::url bases[] = {
      *norvel::url::parse("https://dashboard.norvel.app/orders/list?tab=2#x"),
      *norvel::url::parse("file:///C:/Users/me/doc.txt"),
      *norvel::url::parse("foo://host/a/b?c"),
      *norvel::url::parse("sc:opaque?q#f"),
  };
  return bases[i % (sizeof bases / sizeof bases[0])];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto u = norvel::url::parse(input)) {
    check_result(*u);
    if (auto joined = norvel::url::join(*u, "../x?y#z")) check_result(*joined);
  }
  const auto& base = base_at(size);
  if (auto u = norvel::url::join(base, input)) check_result(*u);
  (void)norvel::url::form_urlencode({{std::string(input), std::string(input)}});
  return 0;
}
