// A stand-in for the access-control functions, linked into these tests only while the shell's
// core module is not built: capabilities are accepted and every command call is refused.
#include "norvel/shell/acl.hpp"

namespace norvel::shell::acl {

result<void> add_capability(table&, const capability&) { return {}; }

result<std::vector<grant>> check(const table&, const std::string& command, const caller&) {
  return fail(errc::refused, "command " + command + " not allowed");
}

bool pattern_matches(const std::string&, const url::url&) { return false; }

}  // namespace norvel::shell::acl
