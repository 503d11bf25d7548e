// The window-state store: one record of size, place and state per window label, restored when a
// window is created, followed through the window's events and written to a JSON file in the
// configuration folder. The store's window work runs on the main thread; `save` may be called
// from any thread (it runs the save on the main thread).
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "norvel/shell/app.hpp"
#include "norvel/shell/result.hpp"
#include "norvel/shell/window.hpp"

namespace norvel::shell::window_state {

// A window's remembered state, in physical pixels.
struct record {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;  // outer top-left corner
  std::int32_t y = 0;
  std::int32_t prev_x = 0;  // x before the last move
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  friend bool operator==(const record&, const record&) = default;
};

using record_map = std::map<std::string, record, std::less<>>;

// The file's content as a record map; nullopt when the text is not a JSON object whose every
// value is a record with all ten keys, each of its type (further keys are ignored).
[[nodiscard]] std::optional<record_map> parse(std::string_view text);

// The file's content: the map as one JSON object, indented by two spaces, "{}" when empty, no
// line break at the end.
[[nodiscard]] std::string serialize(const record_map& records);

class store final : public component, public std::enable_shared_from_this<store> {
 public:
  explicit store(window_state_options options);

  std::string_view name() const override { return "window-state"; }
  // Loads the file (main thread, while the shell is built, before any window exists) and removes
  // the temporary files of saves that an earlier run did not finish. Never fails: a missing or
  // malformed file leaves the store empty and the file untouched.
  [[nodiscard]] result<void> setup(app& a) override;
  // At exit: saves with the store's flags (an error is ignored).
  void on_run_event(app& a, run_event e) override;

  // Main thread, when a window has been created: restores it, records it and follows it (only
  // windows whose label the filter accepts).
  void window_ready(const window_ref& w);

  // Refreshes the records of open windows with `flags` and writes the file.
  [[nodiscard]] result<void> save(std::uint32_t flags);

  // A copy of the records (any thread).
  record_map records() const;

 private:
  bool accepts(const std::string& label) const;
  [[nodiscard]] result<void> restore(window& w, std::uint32_t flags);
  [[nodiscard]] result<void> save_on_main(std::uint32_t flags);
  void on_event(window& w, const window_event& e);

  window_state_options options_;
  app* app_ = nullptr;

  mutable std::mutex records_m_;
  record_map records_;
  // Per followed label: whether the record's x and y were taken while the window was maximized
  // (guarded by records_m_).
  std::map<std::string, bool, std::less<>> maximized_place_;
  // Held for the whole of a restore; events that arrive meanwhile leave the records alone.
  std::mutex restore_m_;
  std::atomic<bool> restoring_{false};
};

}  // namespace norvel::shell::window_state
