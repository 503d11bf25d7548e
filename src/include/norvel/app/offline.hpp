// The offline fallback of the main window: watching its loads, opening the embedded offline page
// when the server gave no answer, and bringing the page back once its server answers again. The
// watch runs on the main thread; the offline page is opened, and its way back found, from tasks of
// the task runtime.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "norvel/shell/app.hpp"

namespace norvel {

// Failed loads with these statuses never open the offline page: connection aborted, canceled.
inline constexpr std::array<int, 2> IGNORED_WEB_ERRORS{shell::web_error::connection_aborted,
                                                     shell::web_error::operation_canceled};

// The pace of the way back: the failed address is asked whether it answers this long after the
// offline page was shown and after each probe that found no answer, and one probe is given up
// after PROBE_TIME_LIMIT. One probe at a time.
inline constexpr std::chrono::seconds OFFLINE_RETRY_WAIT{2};
inline constexpr std::chrono::seconds PROBE_TIME_LIMIT{10};

// The way back from the offline page of one main window. The shell asks the failed address itself
// (a page's own request would be refused an answer that forbids other origins to read it, such as
// one with `Cross-Origin-Resource-Policy: same-origin`), only ever the address the offline page
// was opened for, and replaces the offline page with it once the server answers, whatever the
// answer. Any thread.
class offline_return : public std::enable_shared_from_this<offline_return> {
 public:
  // The main window now shows `offline` in place of `failed`: from now on that is the address
  // asked, once OFFLINE_RETRY_WAIT has passed; an address that is not http or https is never
  // asked.
  void stands_in_for(shell::app& app, const shell::window_ref& main, const url::url& failed, const url::url& offline);

 private:
  struct target {
    url::url failed;
    url::url offline;
    std::chrono::steady_clock::time_point shown;
    std::uint64_t serial = 0;
  };
  void run(shell::app& app, std::weak_ptr<shell::window> main);

  std::mutex m_;
  std::optional<target> target_;
  std::uint64_t serial_ = 0;
  bool running_ = false;  // a task asks for the target
};

// Registers on_navigation_completed with the main window's web view, with the window's way back.
void watch_navigation_errors(shell::app& app, const shell::window_ref& main);

// Whether a completed load of `source` calls for the offline page.
[[nodiscard]] bool needs_offline_page(const shell::navigation_completed& ev, const url::url& source);

// The end of a top-level navigation of the main window.
void on_navigation_completed(shell::app& app, const shell::window_ref& main, const shell::navigation_completed& ev,
                             const std::shared_ptr<offline_return>& way_back);

// PAGES_URL joined with "offline.html", with the query to=<failed>&lang=<language>.
[[nodiscard]] std::optional<url::url> offline_address(const url::url& failed, std::string_view language);

// The script that replaces the offline page `offline` with `failed` in the window, leaving no
// history entry behind; it does nothing in any other page.
[[nodiscard]] std::string return_script(const url::url& offline, const url::url& failed);

// Navigates the main window to the offline page and hands the failed address to its way back
// (the body of the offline task).
void show_offline_page(shell::app& app, const shell::window_ref& main, const url::url& failed,
                       const std::shared_ptr<offline_return>& way_back);

}  // namespace norvel
