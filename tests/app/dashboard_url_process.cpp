// Checks the process-wide dashboard address against EXPECTED_DASHBOARD_URL ("builtin" for the
// built-in origin), read from several threads at once; exit 0 when it matches.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "norvel/app/addresses.hpp"

int main() {
  const char* expected = std::getenv("EXPECTED_DASHBOARD_URL");
  if (!expected) return 2;
  std::string want = expected;
  if (want == "builtin") want = std::string(norvel::builtin_dashboard_origin()) + "/";
  std::vector<const norvel::url::url*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = &norvel::DASHBOARD_URL(); });
  for (auto& t : threads) t.join();
  for (auto* s : seen) {
    if (s != seen[0]) return 3;  // built once: every reader gets the same value
  }
  ::setenv("DESKTOP_URL", "https://changed.test/", 1);
  if (&norvel::DASHBOARD_URL() != seen[0] || seen[0]->href() != want) {
    std::fprintf(stderr, "DASHBOARD_URL is %s, expected %s\n", seen[0]->href().c_str(), want.c_str());
    return 1;
  }
  return 0;
}
