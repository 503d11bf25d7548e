// The window-state store: its file format, and the restore, follow and save of window records
// over the shell's window interface.

#include "norvel/shell/window_state.hpp"

#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "norvel/posix/files.hpp"

namespace norvel::shell::window_state {

namespace {

// The file only ever holds a few small records; anything larger is not one of ours.
constexpr std::size_t max_file_bytes = 1 << 20;

using json = nlohmann::json;

// Only unsigned JSON numbers pass. Example: -1 is a signed integer and fails, and 4294967296 is
// over the limit and fails.
bool read_u32(const json& object, const char* key, std::uint32_t& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return false;
  const auto v = it->get<std::uint64_t>();
  if (v > std::numeric_limits<std::uint32_t>::max()) return false;
  out = static_cast<std::uint32_t>(v);
  return true;
}

// Unsigned and signed integers are both taken, each checked against the int32 range;
// floating-point numbers fail. Example: 3000000000 fails in the unsigned branch, and -5 passes in
// the signed one.
bool read_i32(const json& object, const char* key, std::int32_t& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;
    out = static_cast<std::int32_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

bool read_bool(const json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// All ten keys must read; the chain stops at the first failure and the half-filled record is
// dropped.
std::optional<record> record_of(const json& v) {
  if (!v.is_object()) return std::nullopt;
  record r;
  if (read_u32(v, "width", r.width) && read_u32(v, "height", r.height) && read_i32(v, "x", r.x) &&
      read_i32(v, "y", r.y) && read_i32(v, "prev_x", r.prev_x) && read_i32(v, "prev_y", r.prev_y) &&
      read_bool(v, "maximized", r.maximized) && read_bool(v, "visible", r.visible) &&
      read_bool(v, "decorated", r.decorated) && read_bool(v, "fullscreen", r.fullscreen)) {
    return r;
  }
  return std::nullopt;
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

error io_error(std::string what, const std::filesystem::path& path, int err) {
  return error{errc::io, std::move(what) + " " + path.string() + ": " + std::strerror(err)};
}

// Asks the window one question and keeps the answer in `field`, when `flags` holds `flag`.
template <class Field, class Query>
result<void> take(std::uint32_t flags, std::uint32_t flag, Query query, Field& field) {
  // When the flag is absent, the field keeps the caller's value and the window is not asked.
  if (!(flags & flag)) return {};
  auto answer = query();
  if (!answer) return tl::unexpected(answer.error());
  field = *answer;
  return {};
}

// The flags that describe the window's look rather than its rectangle.
result<void> take_look(window& w, std::uint32_t flags, record& r) {
  // The queries run in a fixed order; a failure returns at once, so fields taken before it keep
  // their new values.
  if (auto t = take(flags, state_flags::visible, [&] { return w.is_visible(); }, r.visible); !t) return t;
  if (auto t = take(flags, state_flags::decorations, [&] { return w.is_decorated(); }, r.decorated); !t) return t;
  return take(flags, state_flags::fullscreen, [&] { return w.is_fullscreen(); }, r.fullscreen);
}

// The size (when the window reports one) and the place of the window.
result<void> take_rectangle(window& w, std::uint32_t flags, record& r) {
  if (flags & state_flags::size) {
    auto s = w.inner_size();
    if (!s) return tl::unexpected(s.error());
    // A zero width or height from the window leaves the recorded size as it was.
    if (s->width > 0 && s->height > 0) {
      r.width = s->width;
      r.height = s->height;
    }
  }
  if (flags & state_flags::position) {
    auto p = w.outer_position();
    if (!p) return tl::unexpected(p.error());
    r.x = p->x;
    r.y = p->y;
  }
  return {};
}

// A record made from the window's current state.
result<record> from_window(window& w, std::uint32_t flags) {
  // Starts from default values, so parts whose flags are missing keep them: visible and decorated
  // true, prev_x and prev_y zero.
  record r;
  if (auto t = take_rectangle(w, flags, r); !t) return tl::unexpected(t.error());
  if (auto t = take(flags, state_flags::maximized, [&] { return w.is_maximized(); }, r.maximized); !t) {
    return tl::unexpected(t.error());
  }
  if (auto t = take_look(w, flags, r); !t) return tl::unexpected(t.error());
  return r;
}

// Brings `r` up to date with the window. A maximized or minimized window keeps its recorded size
// and place.
result<void> refresh(window& w, std::uint32_t flags, record& r) {
  // `take` tests `flags & flag`, so a mask of several flags asks when any one of them is set.
  constexpr std::uint32_t rectangle = state_flags::size | state_flags::position;
  bool maximized = false, minimized = false;
  auto is_maximized = [&] { return w.is_maximized(); };
  auto is_minimized = [&] { return w.is_minimized(); };
  // Maximized state is asked whenever size, position or maximized is saved, but `r.maximized` is
  // written only under the maximized flag. Example: with only the position flag, a maximized
  // window is detected and keeps its recorded place.
  if (auto t = take(flags, rectangle | state_flags::maximized, is_maximized, maximized); !t) return t;
  if (auto t = take(flags, rectangle, is_minimized, minimized); !t) return t;
  if (flags & state_flags::maximized) r.maximized = maximized;
  if (auto t = take_look(w, flags, r); !t) return t;
  // Skipping the rectangle keeps the record's size and place from before maximizing or minimizing.
  if (maximized || minimized) return {};
  return take_rectangle(w, flags, r);
}

// True when a corner of the record's rectangle lies on one of the monitors.
bool on_a_monitor(const record& r, const std::vector<monitor>& monitors) {
  // 64-bit sums cannot overflow: x = 2147483000 plus width 1000 fits here, though it would not fit
  // in int32.
  const std::int64_t left = r.x, top = r.y;
  const std::int64_t right = left + r.width, bottom = top + r.height;
  const std::int64_t corners[][2] = {{left, top}, {right, top}, {left, bottom}, {right, bottom}};
  for (const auto& m : monitors) {
    const std::int64_t mx = m.origin.x, my = m.origin.y;
    for (const auto& c : corners) {
      // Monitor bounds are half-open, and right and bottom lie one past the window. A window whose
      // right edge ends exactly at the monitor's edge counts only through its left corners.
      if (mx <= c[0] && c[0] < mx + m.size.width && my <= c[1] && c[1] < my + m.size.height) return true;
    }
  }
  return false;
}

}  // namespace

// ---- the file -------------------------------------------------------------------------------

std::optional<record_map> parse(std::string_view text) {
  // Bad JSON, or a top level that is not an object, gives nullopt, and `setup` then keeps the
  // store empty.
  const json doc = json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  record_map out;
  for (const auto& [label, value] : doc.items()) {
    auto r = record_of(value);
    // One bad record rejects the whole file, not just that label.
    if (!r) return std::nullopt;
    out.insert_or_assign(label, *r);
  }
  return out;
}

std::string serialize(const record_map& records) {
  // An empty map writes exactly "{}", with no line breaks.
  if (records.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [label, r] : records) {
    out += first ? "\n" : ",\n";
    first = false;
    // The label goes through the JSON library, so quotes and control bytes are escaped and invalid
    // UTF-8 is replaced instead of throwing.
    out += "  " + json(label).dump(-1, ' ', false, json::error_handler_t::replace) + ": {\n";
    out += "    \"width\": " + std::to_string(r.width) + ",\n";
    out += "    \"height\": " + std::to_string(r.height) + ",\n";
    out += "    \"x\": " + std::to_string(r.x) + ",\n";
    out += "    \"y\": " + std::to_string(r.y) + ",\n";
    out += "    \"prev_x\": " + std::to_string(r.prev_x) + ",\n";
    out += "    \"prev_y\": " + std::to_string(r.prev_y) + ",\n";
    out += std::string("    \"maximized\": ") + bool_text(r.maximized) + ",\n";
    out += std::string("    \"visible\": ") + bool_text(r.visible) + ",\n";
    out += std::string("    \"decorated\": ") + bool_text(r.decorated) + ",\n";
    out += std::string("    \"fullscreen\": ") + bool_text(r.fullscreen) + "\n";
    out += "  }";
  }
  out += "\n}";
  return out;
}

// ---- the store ------------------------------------------------------------------------------

store::store(window_state_options options) : options_(std::move(options)) {}

result<void> store::setup(app& a) {
  // `app_` is set first; until then `save` fails with not_found.
  app_ = &a;
  record_map loaded;
  // Without a configuration folder the store starts empty and reads no file.
  if (auto dir = a.config_dir()) {
    const auto file = *dir / options_.file_name;
    // What a save cut short by the end of an earlier run left beside the file.
    posix::remove_abandoned_temporaries(file);
    if (auto text = posix::read_regular_file(file, max_file_bytes)) {
      // A failed read or parse leaves `loaded` empty, and nothing is written back here.
      if (auto parsed = parse(*text)) loaded = std::move(*parsed);
    }
  }
  std::lock_guard lk(records_m_);
  records_ = std::move(loaded);
  return {};
}

void store::on_run_event(app&, run_event e) {
  // The save result is dropped, because the run is ending.
  if (e == run_event::exit) (void)save(options_.flags);
}

bool store::accepts(const std::string& label) const {
  return !options_.label_filter || options_.label_filter(label);
}

record_map store::records() const {
  std::lock_guard lk(records_m_);
  return records_;
}

void store::window_ready(const window_ref& w) {
  // A failed restore is ignored; the window is still recorded and followed.
  if (!w || !accepts(w->label())) return;
  (void)restore(*w, options_.flags);
  {
    std::lock_guard lk(records_m_);
    // `try_emplace` keeps the record `restore` made; a zero record is added only when restore
    // failed before inserting.
    records_.try_emplace(w->label(), record{});
  }
  std::weak_ptr<window> weak_window = w;
  std::weak_ptr<store> weak_store = weak_from_this();
  // The handler holds only weak pointers, so it keeps neither the window nor the store alive, and
  // events that arrive after either is gone are dropped.
  w->on_window_event([weak_window, weak_store](const window_event& e) {
    auto s = weak_store.lock();
    auto win = weak_window.lock();
    if (s && win) s->on_event(*win, e);
  });
}

result<void> store::restore(window& w, std::uint32_t flags) {
  // `restore_m_` allows one restore at a time. `restoring_` makes the moved and resized handlers
  // ignore the events caused by `set_position` and `set_size`, and `lift` clears it on every
  // return, including errors.
  std::lock_guard restoring(restore_m_);
  restoring_.store(true);
  struct lift {
    std::atomic<bool>& flag;
    ~lift() { flag.store(false); }
  } lift_after{restoring_};
  std::lock_guard lk(records_m_);

  auto it = records_.find(w.label());
  // A zero record, such as the one `window_ready` inserts, counts as nothing saved, so the record
  // is taken from the window as created.
  if (it == records_.end() || it->second == record{}) {
    auto made = from_window(w, flags);
    if (!made) return tl::unexpected(made.error());
    records_.insert_or_assign(w.label(), *made);
    maximized_place_.insert_or_assign(w.label(), made->maximized);
    // With nothing saved, the visible flag alone shows and focuses the window.
    if (flags & state_flags::visible) {
      if (auto r = w.show(); !r) return r;
      if (auto r = w.focus(); !r) return r;
    }
    return {};
  }

  const record saved = it->second;
  // The window's place in the record is the one it had maximized, when it was.
  maximized_place_.insert_or_assign(w.label(), saved.maximized);
  if (flags & state_flags::decorations) {
    if (auto r = w.set_decorations(saved.decorated); !r) return r;
  }
  if (flags & state_flags::position) {
    auto monitors = w.monitors();
    if (!monitors) return tl::unexpected(monitors.error());
    // The saved place is applied only if some corner lies on a current monitor; otherwise the
    // window stays where it was created.
    if (on_a_monitor(saved, *monitors)) {
      // A maximized record uses the place from before maximizing, so un-maximizing returns the
      // window there.
      const position place = saved.maximized ? position{saved.prev_x, saved.prev_y} : position{saved.x, saved.y};
      if (auto r = w.set_position(place); !r) return r;
    }
  }
  if (flags & state_flags::size) {
    if (auto r = w.set_size(size{saved.width, saved.height}); !r) return r;
  }
  // Maximizing comes after the position and size are set, so the saved rectangle lies beneath the
  // maximized state.
  if ((flags & state_flags::maximized) && saved.maximized) {
    if (auto r = w.maximize(); !r) return r;
  }
  if (flags & state_flags::fullscreen) {
    if (auto r = w.set_fullscreen(saved.fullscreen); !r) return r;
  }
  // A window saved as hidden is neither shown nor focused here.
  if ((flags & state_flags::visible) && saved.visible) {
    if (auto r = w.show(); !r) return r;
    if (auto r = w.focus(); !r) return r;
  }
  return {};
}

void store::on_event(window& w, const window_event& e) {
  const auto flags = options_.flags;
  switch (e.event) {
    case window_event::kind::moved: {
      if (!(flags & state_flags::position) || restoring_.load()) return;
      // Moves of a minimized window are not recorded.
      if (w.is_minimized().value_or(false)) return;
      const bool maximized = w.is_maximized().value_or(false);
      std::lock_guard lk(records_m_);
      auto it = records_.find(w.label());
      if (it == records_.end()) return;
      record& r = it->second;
      // prev_x and prev_y keep the place before maximizing. On X11 the window is maximized before
      // the window manager's moves to the screen's corner arrive: the first of them takes the
      // place the window had, and further moves of the maximized window (the corner, or a
      // restored maximized window being framed) leave it as it is.
      bool& place_maximized = maximized_place_[w.label()];
      // Example: a window at (100,50) is maximized and its first move to (0,0) arrives with
      // maximized true and place_maximized false, so prev becomes (100,50). place_maximized turns
      // true, and later moves leave prev alone.
      if (!(maximized && place_maximized)) {
        r.prev_x = r.x;
        r.prev_y = r.y;
      }
      r.x = e.position.x;
      r.y = e.position.y;
      place_maximized = maximized;
      return;
    }
    case window_event::kind::resized: {
      if (!(flags & state_flags::size) || restoring_.load()) return;
      // Only sizes of a normal window are recorded, so the record keeps its un-maximized size.
      if (w.is_minimized().value_or(false) || w.is_maximized().value_or(false)) return;
      std::lock_guard lk(records_m_);
      auto it = records_.find(w.label());
      if (it == records_.end()) return;
      it->second.width = e.size.width;
      it->second.height = e.size.height;
      return;
    }
    case window_event::kind::close_requested: {
      std::lock_guard lk(records_m_);
      auto it = records_.find(w.label());
      if (it == records_.end()) return;
      record updated = it->second;
      // `refresh` works on a copy; if a query fails, the stored record stays unchanged.
      if (refresh(w, flags, updated)) it->second = updated;
      return;
    }
    default:
      return;
  }
}

result<void> store::save(std::uint32_t flags) {
  if (!app_) return fail(errc::not_found, "the window-state store is not set up");
  if (app_->on_main_thread()) return save_on_main(flags);
  // `out` keeps loop_ended when `run_on_main` reports success but the lambda never ran.
  result<void> out = fail(errc::loop_ended, "the event loop has ended");
  auto ran = app_->run_on_main([&] { out = save_on_main(flags); });
  if (!ran) return ran;
  return out;
}

result<void> store::save_on_main(std::uint32_t flags) {
  auto dir = app_->config_dir();
  if (!dir) return fail(errc::not_found, "the configuration folder cannot be resolved");
  std::lock_guard lk(records_m_);
  // Only the windows the store follows are refreshed; every other record is written back as it
  // was read.
  record_map next = records_;
  for (const auto& w : app_->windows()) {
    if (!w || !accepts(w->label())) continue;
    auto it = next.find(w->label());
    // An accepted window with no record, one `window_ready` never saw, is not added.
    if (it == next.end()) continue;
    if (auto r = refresh(*w, flags, it->second); !r) return r;
  }
  records_ = next;
  std::error_code ec;
  // An existing folder is not an error for create_directories.
  std::filesystem::create_directories(*dir, ec);
  if (ec) return fail(errc::io, "cannot create the folder " + dir->string() + ": " + ec.message());
  const auto file = *dir / options_.file_name;
  // The text is serialized from `records_` while `records_m_` is still held, and a write error
  // keeps the failing step, the path and the error text.
  if (auto written = posix::write_file_atomically(file, serialize(records_)); !written) {
    return tl::unexpected(io_error(written.error().step, file, written.error().code));
  }
  return {};
}

}  // namespace norvel::shell::window_state
