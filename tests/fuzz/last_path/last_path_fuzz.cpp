// Fuzz target: the remembered page. Whatever last-path.txt holds, the start address is on the
// dashboard's origin; and a dashboard page that a close would save reopens as that same page.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "../check.hpp"
#include "common/temp_dir.hpp"
#include "norvel/app/addresses.hpp"
#include "norvel/app/last_path.hpp"
#include "norvel/shell/fake.hpp"

namespace {

using norvel::fuzz::check;
namespace shell = norvel::shell;
namespace url = norvel::url;

constexpr const char* DASHBOARD = "https://dash.example.test/app/";
constexpr const char* DASHBOARDS[] = {DASHBOARD, "https://dashboard.norvel.app/", "http://127.0.0.1:3000/app/index.html?x=1",
                                      "https://[::1]:8443/", "file:///C:/dash/index.html"};

// The start address stays where the dashboard is: same scheme, host and port.
void check_on_dashboard(const url::url& start, const url::url& dashboard) {
  check(start.protocol() == dashboard.protocol() && start.has_host() == dashboard.has_host() &&
            start.host_port() == dashboard.host_port(),
        "the start address is on the dashboard's origin");
}

// The page without its fragment, which last-path.txt does not keep.
std::string without_fragment(const url::url& page) {
  std::string href = page.href();
  if (page.fragment()) href.resize(href.size() - page.fragment()->size() - 1);
  return href;
}

// What a close on `page` saves opens `page` again at the next start.
void check_reopens(const url::url& page, const url::url& dashboard) {
  auto saved = norvel::last_path_content(page, dashboard);
  if (!saved || saved->empty()) return;
  auto again = norvel::start_address_from(*saved, dashboard);
  check(again.has_value() && again->href() == without_fragment(page), "a saved page reopens as itself");
}

// The loader itself: `content` in last-path.txt, read at start through the shell's folders.
void check_loader(std::string_view content) {
  // A configuration folder of its own for one input, removed with the object (libFuzzer ends the
  // process without running exit handlers).
  const norvel::test::temp_dir dir("last-path-fuzz");
  const auto file = dir.path() / "last-path.txt";
  {
    std::FILE* f = std::fopen(file.c_str(), "wb");
    check(f != nullptr, "last-path.txt is written");
    check(std::fwrite(content.data(), 1, content.size(), f) == content.size(), "last-path.txt is written");
    std::fclose(f);
  }
  shell::fake::options o;
  o.config_dir = dir.path();
  shell::fake::app app(shell::builder{}, shell::context{}, o);
  const auto start = norvel::load_last_path(app);
  check_on_dashboard(start, norvel::DASHBOARD_URL());
  check_reopens(start, norvel::DASHBOARD_URL());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("DESKTOP_URL", DASHBOARD, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view content(reinterpret_cast<const char*>(data), size);
  check_loader(content);
  for (const char* text : DASHBOARDS) {
    const auto dashboard = url::parse(text);
    if (auto start = norvel::start_address_from(content, *dashboard)) {
      check_on_dashboard(*start, *dashboard);
      check_reopens(*start, *dashboard);
    }
    // The input as a page the dashboard navigated to.
    if (auto page = url::join(*dashboard, content)) check_reopens(*page, *dashboard);
  }
  return 0;
}
