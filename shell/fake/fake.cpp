#include "norvel/shell/fake.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

namespace norvel::shell::fake {

namespace detail {

// What the app and its windows share: the lock, the main thread's queue, the open windows.
struct core {
  std::mutex mu;
  std::condition_variable cv;
  // Captured when the app constructs the core, so the thread that built the app counts as the main
  // thread for on_main_thread() and run_on_main().
  std::thread::id main_id = std::this_thread::get_id();
  // Drained only by app::pump(); end_loop() discards whatever is still queued, unrun.
  std::deque<std::function<void()>> queue;
  bool loop_ended = false;
  // Set by app::fail_post(); makes post() return a platform error without queuing.
  bool fail_post = false;
  // Owning pointers; mark_closed() removes a window here and create_window() checks labels against
  // this list, so a closed window's label can be reused.
  std::vector<std::shared_ptr<window>> windows;
  std::vector<monitor> monitors;
  // The position a new window gets when its options give none.
  position placement;

  // Rejects once the loop has ended, so work can't be queued that no pump will ever run.
  [[nodiscard]] result<void> post(std::function<void()> fn) {
    std::lock_guard l(mu);
    if (loop_ended) return shell::fail(errc::loop_ended, "the event loop has ended");
    if (fail_post) return shell::fail(errc::platform, "posting failed");
    queue.push_back(std::move(fn));
    // Wakes pump_until() and anyone blocked in run_on_main() waiting on this condition variable.
    cv.notify_all();
    return {};
  }
};

// The test clock shared by the task runtime, the updater and the server probe; every blocking wait
// in those goes through sleep() so settle() can see it.
struct clock_state {
  std::mutex mu;
  std::condition_variable cv;
  // A fixed starting point, independent of the real clock; it moves only through
  // task_runtime::advance().
  std::chrono::steady_clock::time_point now{std::chrono::hours(1000)};
  bool shutting_down = false;
  // `spawned` counts every spawn() call, even after shutdown; `running` counts task threads that
  // have not returned.
  int spawned = 0, running = 0, sleeping = 0;
  // The sleepers' release conditions, evaluated under `mu` (settle() asks them all).
  std::vector<const std::function<bool()>*> sleepers;

  // Blocks as a sleeper (the test sees it in `sleeping`) until `deadline` on the test's clock, a
  // stop request, shutdown or `woken()`; `woken` is evaluated under `mu`.
  template <class Woken>
  void sleep(std::chrono::steady_clock::time_point deadline, const std::stop_token& stop, Woken woken) {
    // The stop callback locks `mu` before notifying, so a stop request can't slip in between the
    // predicate check and the wait and be missed.
    std::stop_callback wake(stop, [this] {
      std::lock_guard l(mu);
      cv.notify_all();
    });
    // Captured by reference and stored by address in `sleepers`, so it must be erased before this
    // frame returns.
    const std::function<bool()> released = [&] {
      return woken() || now >= deadline || stop.stop_requested() || shutting_down;
    };
    std::unique_lock l(mu);
    ++sleeping;
    sleepers.push_back(&released);
    // Lets a test waiting in wait_for() or settle() notice that one more thread is now asleep.
    cv.notify_all();
    cv.wait(l, released);
    // The erase and decrement happen under the same lock as the wake, so `sleeping` and `sleepers`
    // always agree.
    sleepers.erase(std::find(sleepers.begin(), sleepers.end(), &released));
    --sleeping;
    cv.notify_all();
  }

  // Caller holds `mu`.
  bool settled() const {
    // Settled means every running task is parked in sleep() and none of them would wake now.
    // Example: two running tasks, both asleep with deadlines in the future, give true. advance()
    // past one deadline makes that sleeper's condition true, so the result is false until it wakes
    // and either sleeps again or exits.
    if (running != static_cast<int>(sleepers.size())) return false;
    return std::none_of(sleepers.begin(), sleepers.end(), [](const auto* s) { return (*s)(); });
  }
};

}  // namespace detail

namespace {

// Gives the name logged in a window's `calls_`; the "?" fallback covers values outside the listed
// enumerators.
const char* op_name(op o) {
  switch (o) {
    case op::minimize: return "minimize";
    case op::unminimize: return "unminimize";
    case op::maximize: return "maximize";
    case op::unmaximize: return "unmaximize";
    case op::show: return "show";
    case op::hide: return "hide";
    case op::focus: return "focus";
    case op::close: return "close";
    case op::destroy: return "destroy";
    case op::is_maximized: return "is_maximized";
    case op::is_minimized: return "is_minimized";
    case op::is_visible: return "is_visible";
    case op::is_foreground: return "is_foreground";
    case op::native_handle: return "native_handle";
    case op::set_overlay_icon: return "set_overlay_icon";
    case op::request_user_attention: return "request_user_attention";
    case op::navigate: return "navigate";
    case op::eval: return "eval";
    case op::url: return "url";
    case op::cookies: return "cookies";
    case op::on_navigation_completed: return "on_navigation_completed";
    case op::set_position: return "set_position";
    case op::set_size: return "set_size";
    case op::monitors: return "monitors";
  }
  return "?";
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// window

window::window(std::shared_ptr<detail::core> core, window_options options, url::url start)
    : core_(std::move(core)), label_(options.label), options_(std::move(options)), url_(std::move(start)) {
  // A new window starts at 800x600 when no inner size is given, and at the core's placement when
  // no position is given.
  visible_ = options_.visible;
  decorated_ = options_.decorations;
  size_ = options_.inner_size.value_or(shell::size{800, 600});
  position_ = options_.position.value_or(core_->placement);
}

// Logs the call name before any check, so calls that fail still appear in calls(). The order of
// checks fixes which error wins: an ended loop, then a closed window, then an op set to fail with
// fail() or inherited from app::fail_on_new_windows(). Callers hold core_->mu.
result<void> window::check(op o, const char* name) const {
  const_cast<window*>(this)->calls_.emplace_back(name);
  if (core_->loop_ended) return shell::fail(errc::loop_ended, "the event loop has ended");
  if (closed_) return shell::fail(errc::window_gone, "window " + label_ + " is gone");
  if (failing_.count(o)) return shell::fail(errc::platform, std::string(name) + " failed");
  return {};
}

// The guard holds core_->mu for the rest of the enclosing scope, so the check and the state change
// that follows are atomic with respect to other threads.
#define NORVEL_FAKE_OP(o)                                 \
  std::lock_guard l(core_->mu);                           \
  if (auto ok = check(o, op_name(o)); !ok) return tl::unexpected(ok.error())

result<void> window::minimize() { NORVEL_FAKE_OP(op::minimize); minimized_ = true; return {}; }
result<void> window::unminimize() { NORVEL_FAKE_OP(op::unminimize); minimized_ = false; return {}; }
result<void> window::maximize() { NORVEL_FAKE_OP(op::maximize); maximized_ = true; return {}; }
result<void> window::unmaximize() { NORVEL_FAKE_OP(op::unmaximize); maximized_ = false; return {}; }
result<void> window::show() { NORVEL_FAKE_OP(op::show); visible_ = true; return {}; }
result<void> window::hide() { NORVEL_FAKE_OP(op::hide); visible_ = false; return {}; }
result<void> window::focus() {
  NORVEL_FAKE_OP(op::focus);
  focus_requested_ = true;
  // focus always records the request but only makes the window foreground when it is visible and
  // not minimized.
  if (visible_ && !minimized_) foreground_ = true;
  return {};
}

result<void> window::close() {
  {
    // Scoped so the lock is released before post() and mark_closed(), which both take core_->mu
    // again; std::mutex is not recursive.
    NORVEL_FAKE_OP(op::close);
  }
  auto self = std::static_pointer_cast<window>(shared_from_this());
  // The close takes effect only when the main thread pumps this task: listeners first see
  // close_requested, then the window is marked closed and sees destroyed. Listeners cannot cancel
  // it. `self` keeps the window alive after it leaves the core's list.
  return core_->post([self] {
    window_event ev;
    ev.event = window_event::kind::close_requested;
    self->fire_event(ev);
    self->mark_closed();
  });
}

// Unlike close(), this skips check(), logs nothing and ignores a failed post.
void window::request_close() {
  auto self = std::static_pointer_cast<window>(shared_from_this());
  (void)core_->post([self] {
    window_event ev;
    ev.event = window_event::kind::close_requested;
    self->fire_event(ev);
    self->mark_closed();
  });
}

// Closes at once on the calling thread, with no close_requested event.
result<void> window::destroy() {
  {
    NORVEL_FAKE_OP(op::destroy);
  }
  mark_closed();
  return {};
}

void window::mark_closed() {
  {
    std::lock_guard l(core_->mu);
    // Closing twice fires destroyed only once.
    if (closed_) return;
    closed_ = true;
    auto& ws = core_->windows;
    ws.erase(std::remove_if(ws.begin(), ws.end(), [this](const auto& w) { return w.get() == this; }), ws.end());
  }
  window_event ev;
  ev.event = window_event::kind::destroyed;
  // Fired after the lock is dropped so listeners may call back into the window.
  fire_event(ev);
}

result<bool> window::is_maximized() { NORVEL_FAKE_OP(op::is_maximized); return maximized_; }
result<bool> window::is_minimized() { NORVEL_FAKE_OP(op::is_minimized); return minimized_; }
result<bool> window::is_visible() { NORVEL_FAKE_OP(op::is_visible); return visible_; }
// These getters and setters bypass check(): they do not log, and they still succeed after close or
// after the loop ends.
result<bool> window::is_decorated() { std::lock_guard l(core_->mu); return decorated_; }
result<bool> window::is_fullscreen() { std::lock_guard l(core_->mu); return fullscreen_; }
result<bool> window::is_foreground() { NORVEL_FAKE_OP(op::is_foreground); return foreground_; }
result<struct size> window::inner_size() { std::lock_guard l(core_->mu); return size_; }
result<struct position> window::outer_position() { std::lock_guard l(core_->mu); return position_; }
// Sets the position without firing a moved event; move_to() is the path that fires one.
result<void> window::set_position(struct position p) { NORVEL_FAKE_OP(op::set_position); position_ = p; return {}; }
result<void> window::set_size(struct size s) {
  NORVEL_FAKE_OP(op::set_size);
  // The call is logged and checked before the size test, so a zero size still appears in calls().
  if (s.width == 0 || s.height == 0) return shell::fail(errc::invalid_argument, "a window size must not be zero");
  size_ = s;
  return {};
}
result<void> window::set_decorations(bool decorated) { std::lock_guard l(core_->mu); decorated_ = decorated; return {}; }
result<void> window::set_fullscreen(bool fullscreen) { std::lock_guard l(core_->mu); fullscreen_ = fullscreen; return {}; }
result<double> window::scale_factor() { return 1.0; }
result<std::vector<monitor>> window::monitors() { NORVEL_FAKE_OP(op::monitors); return core_->monitors; }
result<std::uint64_t> window::native_handle() {
  NORVEL_FAKE_OP(op::native_handle);
  // The window's address serves as a handle, distinct among windows that are alive at the same
  // time.
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(this));
}
result<void> window::set_overlay_icon(std::optional<image> badge) {
  NORVEL_FAKE_OP(op::set_overlay_icon);
  // Each call is kept, including empty optionals that clear the badge, so tests can see the full
  // sequence.
  overlay_icons_.push_back(std::move(badge));
  return {};
}
result<void> window::request_user_attention() { NORVEL_FAKE_OP(op::request_user_attention); ++attention_; return {}; }

std::uint64_t window::on_window_event(std::function<void(const window_event&)> listener) {
  std::lock_guard l(core_->mu);
  // Ids come from a per-window counter, so each registration on a window gets a new id.
  auto id = next_listener_++;
  listeners_.emplace(id, std::move(listener));
  return id;
}

result<void> window::navigate(const url::url& address) {
  NORVEL_FAKE_OP(op::navigate);
  navigations_.push_back(address);
  url_ = address;
  return {};
}
result<void> window::eval(std::string script) { NORVEL_FAKE_OP(op::eval); evals_.push_back(std::move(script)); return {}; }
result<url::url> window::url() { NORVEL_FAKE_OP(op::url); return url_; }
result<std::vector<cookie>> window::cookies(const url::url& address) {
  std::lock_guard l(core_->mu);
  // Logged before check(), so requests that fail are still recorded here, as well as in calls()
  // through check().
  cookie_requests_.push_back(address);
  if (auto ok = check(op::cookies, "cookies"); !ok) return tl::unexpected(ok.error());
  return cookies_;
}
result<void> window::on_navigation_completed(std::function<void(shell::window&, const navigation_completed&)> handler) {
  NORVEL_FAKE_OP(op::on_navigation_completed);
  nav_handlers_.push_back(std::move(handler));
  return {};
}

#undef NORVEL_FAKE_OP

// Makes one op fail on this window until it is turned off again; ops can be combined.
void window::fail(op o, bool failing) {
  std::lock_guard l(core_->mu);
  if (failing) failing_.insert(o); else failing_.erase(o);
}
void window::set_foreground(bool v) { std::lock_guard l(core_->mu); foreground_ = v; }
void window::set_minimized(bool v) { std::lock_guard l(core_->mu); minimized_ = v; }
void window::set_maximized(bool v) { std::lock_guard l(core_->mu); maximized_ = v; }
void window::set_visible(bool v) { std::lock_guard l(core_->mu); visible_ = v; }
void window::set_url(const url::url& u) { std::lock_guard l(core_->mu); url_ = u; }
// move_to() and resize_to() act like the platform moving or resizing the window: they update the
// state and fire moved or resized, unlike set_position() and set_size().
void window::move_to(struct position p) { change_geometry({window_event::kind::moved, {}, p}); }
void window::resize_to(struct size s) { change_geometry({window_event::kind::resized, s, {}}); }
void window::change_geometry(const window_event& ev) {
  {
    std::lock_guard l(core_->mu);
    if (ev.event == window_event::kind::moved)
      position_ = ev.position;
    else
      size_ = ev.size;
  }
  fire_event(ev);
}
void window::set_cookies(std::vector<cookie> cookies) { std::lock_guard l(core_->mu); cookies_ = std::move(cookies); }

void window::fire_page_load(page_load_event::kind kind, const url::url& address) {
  {
    std::lock_guard l(core_->mu);
    url_ = address;
  }
  // The page-load hook runs without the lock, after the URL already shows the new address.
  if (options_.on_page_load) options_.on_page_load(*this, page_load_event{kind, address});
}

void window::complete_navigation(const navigation_completed& ev) {
  std::vector<std::function<void(shell::window&, const navigation_completed&)>> handlers;
  {
    std::lock_guard l(core_->mu);
    // A copy is taken so handlers run without the lock and may call window methods, or add
    // handlers, without deadlocking.
    handlers = nav_handlers_;
  }
  for (auto& h : handlers) h(*this, ev);
}

bool window::request_navigation(const url::url& address) {
  // With no hook set, the defaults are: navigation allowed, new windows denied, downloads allowed,
  // and permission requests left undecided.
  return options_.on_navigation ? options_.on_navigation(address) : true;
}
new_window_response window::request_new_window(const url::url& address, const new_window_features& f) {
  return options_.on_new_window ? options_.on_new_window(address, f) : new_window_response::deny();
}
bool window::request_download(download_event& ev) {
  return options_.on_download ? options_.on_download(*this, ev) : true;
}
permission_state window::request_permission(permission_kind kind) {
  return options_.on_permission_request ? options_.on_permission_request(*this, kind) : permission_state::no_decision;
}

void window::fire_event(const window_event& ev) {
  // Listeners are copied under the lock and called outside it, so a listener may close the window
  // or register another listener while it runs.
  std::vector<std::function<void(const window_event&)>> ls;
  {
    std::lock_guard l(core_->mu);
    for (auto& [id, fn] : listeners_) ls.push_back(fn);
  }
  for (auto& fn : ls) fn(ev);
}

bool window::closed() const { std::lock_guard l(core_->mu); return closed_; }
bool window::minimized() const { std::lock_guard l(core_->mu); return minimized_; }
bool window::maximized() const { std::lock_guard l(core_->mu); return maximized_; }
bool window::visible() const { std::lock_guard l(core_->mu); return visible_; }
bool window::focused_requested() const { std::lock_guard l(core_->mu); return focus_requested_; }
std::vector<url::url> window::navigations() const { std::lock_guard l(core_->mu); return navigations_; }
std::vector<std::string> window::evals() const { std::lock_guard l(core_->mu); return evals_; }
std::vector<std::optional<image>> window::overlay_icons() const { std::lock_guard l(core_->mu); return overlay_icons_; }
int window::attention_requests() const { std::lock_guard l(core_->mu); return attention_; }
std::vector<std::string> window::calls() const { std::lock_guard l(core_->mu); return calls_; }
std::vector<url::url> window::cookie_requests() const { std::lock_guard l(core_->mu); return cookie_requests_; }

// ---------------------------------------------------------------------------------------------
// task runtime

namespace {

// Behaves like a single permit: any number of notify_one() calls before a wait add up to one
// permit, and a successful wait takes it.
class notify_impl final : public shell::notify {
 public:
  explicit notify_impl(std::shared_ptr<detail::clock_state> st) : st_(std::move(st)) {}
  void notify_one() override {
    std::lock_guard l(st_->mu);
    permit_ = true;
    st_->cv.notify_all();
  }
  [[nodiscard]] bool wait_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) override {
    // Sleeps on the test clock until the permit is set, the deadline passes, a stop is requested,
    // or the runtime shuts down.
    st_->sleep(deadline, stop, [this] { return permit_; });
    std::lock_guard l(st_->mu);
    // Returns true only when a permit was taken, and clears it; it returns false on deadline, stop
    // or shutdown with no permit.
    return std::exchange(permit_, false);
  }

 private:
  std::shared_ptr<detail::clock_state> st_;
  bool permit_ = false;  // guarded by st_->mu
};

}  // namespace

task_runtime::task_runtime() : st_(std::make_shared<detail::clock_state>()) {}
task_runtime::~task_runtime() { shutdown(); }

// Setting shutting_down releases every sleeper, so the joins below can finish. The threads are
// swapped out under threads_mu_ and joined without holding it.
void task_runtime::shutdown() {
  {
    std::lock_guard l(st_->mu);
    st_->shutting_down = true;
    st_->cv.notify_all();
  }
  std::vector<std::thread> ts;
  {
    std::lock_guard l(threads_mu_);
    ts.swap(threads_);
  }
  for (auto& t : ts) t.join();
}

void task_runtime::spawn(std::function<void()> task) {
  {
    std::lock_guard l(st_->mu);
    ++st_->spawned;
    // After shutdown the call still counts in spawned() but the task never runs.
    if (st_->shutting_down) return;
    ++st_->running;
  }
  std::lock_guard l(threads_mu_);
  threads_.emplace_back([st = st_, task = std::move(task)] {
    task();
    std::lock_guard l(st->mu);
    // Decremented only after the task returns, then notified so that settle() and wait_for()
    // re-evaluate.
    --st->running;
    st->cv.notify_all();
  });
}

std::chrono::steady_clock::time_point task_runtime::now() {
  std::lock_guard l(st_->mu);
  return st_->now;
}

bool task_runtime::sleep_until(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
  // A plain sleep: nothing but the deadline, a stop or shutdown ends it.
  st_->sleep(deadline, stop, [] { return false; });
  std::lock_guard l(st_->mu);
  // True only when the test clock reached the deadline and no stop was requested; a wake caused by
  // shutdown alone gives false.
  return st_->now >= deadline && !stop.stop_requested();
}

std::shared_ptr<shell::notify> task_runtime::make_notify() { return std::make_shared<notify_impl>(st_); }

// The only way the test clock moves. It wakes every sleeper to compare its deadline with the new
// time.
void task_runtime::advance(std::chrono::steady_clock::duration d) {
  std::lock_guard l(st_->mu);
  st_->now += d;
  st_->cv.notify_all();
}

int task_runtime::spawned() const { std::lock_guard l(st_->mu); return st_->spawned; }
int task_runtime::running() const { std::lock_guard l(st_->mu); return st_->running; }
int task_runtime::sleeping() const { std::lock_guard l(st_->mu); return st_->sleeping; }

bool task_runtime::wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // `pred` is called without `mu`, so it may use accessors such as running() or sleeping() that
  // take `mu` themselves. Between calls this waits at most 2 ms, waking early on any notify.
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock l(st_->mu);
    st_->cv.wait_for(l, std::chrono::milliseconds(2));
  }
  return true;
}

bool task_runtime::settle(std::chrono::milliseconds limit) {
  std::unique_lock l(st_->mu);
  // The predicate runs under `mu`, as settled() requires; on timeout the result is whether the
  // state is settled at that moment.
  return st_->cv.wait_for(l, limit, [&] { return st_->settled(); });
}

// ---------------------------------------------------------------------------------------------
// update client

updater::updater(std::shared_ptr<detail::clock_state> st) : st_(std::move(st)) {}

result<std::optional<update_description>> updater::check(std::stop_token stop, update_clock::time_point deadline) {
  {
    std::lock_guard l(st_->mu);
    // Counted and announced before sleeping, so a test can wait for checks() to rise before
    // answering.
    ++checks_;
    st_->cv.notify_all();
  }
  // Wakes when holding is off, an answer is queued, or the deadline, a stop or shutdown arrives.
  st_->sleep(deadline, stop, [this] { return !hold_ || !answers_.empty(); });
  std::lock_guard l(st_->mu);
  // Queued answers are used first, one per check, whether or not checks are held.
  if (!answers_.empty()) {
    auto answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }
  // When checks are not held and nothing is queued, the result is no update.
  if (!hold_) return std::optional<update_description>{};
  if (stop.stop_requested()) return shell::fail(errc::platform, "the check was stopped");
  // Reached on a passed deadline and also on shutdown without a stop.
  return shell::fail(errc::platform, "the check's deadline passed");
}

result<update_package> updater::download(const update_description&, const update_progress& progress,
                                         std::stop_token stop, update_clock::time_point deadline) {
  {
    std::lock_guard l(st_->mu);
    ++downloads_;
    st_->cv.notify_all();
  }
  for (;;) {
    // Each pass waits for the next step queued by feed_chunk() or finish_download().
    st_->sleep(deadline, stop, [this] { return !steps_.empty(); });
    step next;
    {
      std::lock_guard l(st_->mu);
      if (steps_.empty()) {
        if (stop.stop_requested()) return shell::fail(errc::platform, "the download was stopped");
        return shell::fail(errc::platform, "the download's deadline passed");
      }
      // The front step is moved from but left in the queue until the callback has run.
      next = std::move(steps_.front());
    }
    // Chunk steps report (len, declared) to the progress callback, called outside the lock so it
    // may call back into the updater.
    if (!next.end && progress) progress(next.len, next.declared);
    {
      // Taken off only once played, so that steps_played() means "the callback has returned".
      std::lock_guard l(st_->mu);
      steps_.pop_front();
      st_->cv.notify_all();
    }
    if (next.end) {
      // The end step gives the queued outcome: an error as it is, or the bytes wrapped in an
      // update_package.
      if (!next.outcome) return tl::unexpected(next.outcome.error());
      return update_package(std::move(*next.outcome));
    }
  }
}

result<void> updater::verify(const update_description&, std::span<const std::uint8_t>) {
  std::lock_guard l(st_->mu);
  if (fail_verify_) return shell::fail(errc::invalid_argument, "the signature does not match");
  return {};
}

// The verify failure is checked first, then the during-install hook runs without the lock, and
// only then is the install failure read, so the hook can still change whether the install fails.
result<void> updater::install(const update_description& update, std::span<const std::uint8_t> bytes) {
  std::function<void()> during;
  {
    std::lock_guard l(st_->mu);
    if (fail_verify_) return shell::fail(errc::invalid_argument, "the signature does not match");
    during = during_install_;
  }
  if (during) during();
  std::lock_guard l(st_->mu);
  if (fail_install_) return shell::fail(errc::io, "the installer could not be started");
  // Records the description together with a copy of the bytes it was given.
  installs_.push_back({update, {bytes.begin(), bytes.end()}});
  st_->cv.notify_all();
  return {};
}

void updater::hold_checks(bool hold) {
  std::lock_guard l(st_->mu);
  hold_ = hold;
  // Wakes held checks so they can re-test whether they are still held.
  st_->cv.notify_all();
}
void updater::answer_check(result<std::optional<update_description>> answer) {
  std::lock_guard l(st_->mu);
  answers_.push_back(std::move(answer));
  st_->cv.notify_all();
}
void updater::feed_chunk(std::uint64_t len, std::optional<std::uint64_t> declared) {
  std::lock_guard l(st_->mu);
  // A chunk step; steps play back in the order they were fed.
  steps_.push_back(step{false, len, declared, std::vector<std::uint8_t>{}});
  st_->cv.notify_all();
}
void updater::finish_download(result<std::vector<std::uint8_t>> outcome) {
  std::lock_guard l(st_->mu);
  // An end step; the download ends when this step is reached, and any steps queued after it wait
  // for the next download.
  steps_.push_back(step{true, 0, std::nullopt, std::move(outcome)});
  st_->cv.notify_all();
}
void updater::fail_verify(bool failing) { std::lock_guard l(st_->mu); fail_verify_ = failing; }
void updater::fail_install(bool failing) { std::lock_guard l(st_->mu); fail_install_ = failing; }
void updater::during_install(std::function<void()> fn) { std::lock_guard l(st_->mu); during_install_ = std::move(fn); }
int updater::checks() const { std::lock_guard l(st_->mu); return checks_; }
int updater::downloads() const { std::lock_guard l(st_->mu); return downloads_; }
bool updater::steps_played() const { std::lock_guard l(st_->mu); return steps_.empty(); }
std::vector<updater::install_record> updater::installs() const { std::lock_guard l(st_->mu); return installs_; }

// ---------------------------------------------------------------------------------------------
// server probe

server_probe::server_probe(std::shared_ptr<detail::clock_state> st) : st_(std::move(st)) {}

// Records the address, the test-clock start time and the in-flight count with its peak, then waits
// on the test clock for a queued answer or the deadline.
bool server_probe::answers(const url::url& address, std::chrono::steady_clock::time_point deadline) {
  std::chrono::steady_clock::time_point started;
  {
    std::lock_guard l(st_->mu);
    asked_.push_back(address);
    started = st_->now;
    most_in_flight_ = std::max(most_in_flight_, ++in_flight_);
    st_->cv.notify_all();
  }
  // A default stop_token can't be stopped, so only an answer, the deadline or shutdown end the
  // wait.
  st_->sleep(deadline, {}, [this] { return !answers_.empty(); });
  std::lock_guard l(st_->mu);
  --in_flight_;
  // Each call adds one (start, end) pair on the test clock, whatever its result.
  spans_.emplace_back(started, st_->now);
  st_->cv.notify_all();
  if (answers_.empty()) return false;  // the deadline (or the end of the run)
  const bool answered = answers_.front();
  // Answers are used in the order answer() queued them, one per call.
  answers_.pop_front();
  return answered;
}

void server_probe::answer(bool answered) {
  std::lock_guard l(st_->mu);
  answers_.push_back(answered);
  st_->cv.notify_all();
}

std::vector<url::url> server_probe::asked() const { std::lock_guard l(st_->mu); return asked_; }
int server_probe::in_flight() const { std::lock_guard l(st_->mu); return in_flight_; }
int server_probe::most_in_flight() const { std::lock_guard l(st_->mu); return most_in_flight_; }
std::vector<std::pair<std::chrono::steady_clock::time_point, std::chrono::steady_clock::time_point>>
server_probe::spans() const {
  std::lock_guard l(st_->mu);
  return spans_;
}

// ---------------------------------------------------------------------------------------------
// opener, notifier

result<void> opener::open_url(const std::string& address) {
  // The opener records each request before checking the failure flag, so failed requests still
  // appear in urls(), opened(), revealed() and startup_settings().
  std::lock_guard l(mu_);
  urls_.push_back(address);
  if (failing_) return shell::fail(errc::platform, "open_url failed");
  return {};
}
result<void> opener::open_path(const std::filesystem::path& file) {
  std::lock_guard l(mu_);
  opened_.push_back(file);
  if (failing_) return shell::fail(errc::platform, "open_path failed");
  return {};
}
result<void> opener::reveal_path(const std::filesystem::path& file) {
  std::lock_guard l(mu_);
  revealed_.push_back(file);
  if (failing_) return shell::fail(errc::platform, "reveal_path failed");
  return {};
}
result<void> opener::open_startup_settings() {
  std::lock_guard l(mu_);
  ++startup_;
  if (failing_) return shell::fail(errc::platform, "open_startup_settings failed");
  return {};
}
std::vector<std::string> opener::urls() const { std::lock_guard l(mu_); return urls_; }
std::vector<std::filesystem::path> opener::opened() const { std::lock_guard l(mu_); return opened_; }
std::vector<std::filesystem::path> opener::revealed() const { std::lock_guard l(mu_); return revealed_; }
int opener::startup_settings() const { std::lock_guard l(mu_); return startup_; }

result<void> notifier::show(const std::string& title, const std::string& body, std::function<void()> on_click) {
  std::lock_guard l(mu_);
  // Unlike the opener, a failed notification is not recorded.
  if (failing_) return shell::fail(errc::platform, "notification failed");
  shown_.push_back({title, body, std::move(on_click)});
  return {};
}
std::vector<notifier::shown> notifier::notifications() const { std::lock_guard l(mu_); return shown_; }

// ---------------------------------------------------------------------------------------------
// call results

bool call_result::settled() const { std::lock_guard l(mu_); return settled_; }
bool call_result::resolved() const { std::lock_guard l(mu_); return resolved_; }
nlohmann::json call_result::value() const { std::lock_guard l(mu_); return value_; }
std::string call_result::error() const { std::lock_guard l(mu_); return error_; }

// Fills a shared call_result that the test polls; only the first resolve, reject or destruction
// counts.
class responder_impl final : public shell::responder {
 public:
  responder_impl(std::shared_ptr<call_result> r, std::shared_ptr<detail::core> core)
      : r_(std::move(r)), core_(std::move(core)) {}
  // A responder dropped without an answer still settles its result as a rejection, so a test
  // waiting on settled() does not wait forever.
  ~responder_impl() override { settle(false, nullptr, "the call was dropped unanswered"); }
  void resolve(nlohmann::json value) override { settle(true, std::move(value), {}); }
  void reject(std::string message) override { settle(false, nullptr, std::move(message)); }

 private:
  void settle(bool ok, nlohmann::json value, std::string message) {
    {
      std::lock_guard l(r_->mu_);
      // Later calls return here, including the destructor after an earlier resolve or reject.
      if (r_->settled_) return;
      r_->settled_ = true;
      r_->resolved_ = ok;
      r_->value_ = std::move(value);
      r_->error_ = std::move(message);
    }
    // The result's lock is released before the core's is taken. The notify wakes pump_until() so a
    // waiting test can see the settled result.
    std::lock_guard l(core_->mu);
    core_->cv.notify_all();
  }
  std::shared_ptr<call_result> r_;
  std::shared_ptr<detail::core> core_;
};

// ---------------------------------------------------------------------------------------------
// app

app::app(builder b, context ctx, options o)
    : core_(std::make_shared<detail::core>()),
      builder_(std::move(b)),
      ctx_(std::move(ctx)),
      opts_(std::move(o)),
      dispatch_(ctx_.acl),
      updater_(tasks_.st_),
      probe_(tasks_.st_) {
  // The pages URL must parse; otherwise the process aborts during construction.
  auto parsed = url::parse(opts_.pages_url);
  if (!parsed) std::abort();
  pages_url_ = *parsed;
  core_->monitors = opts_.monitors;
  core_->placement = opts_.placement;
  // The shell's own window-state store is set up while the shell is built, before any window.
  if (builder_.window_state) {
    // The store is built from a copy of the builder's config, and its setup result is ignored.
    window_state_ = std::make_shared<window_state::store>(*builder_.window_state);
    (void)window_state_->setup(*this);
  }
}

app::~app() {
  // Ending the loop first makes later posts fail and wakes run_on_main() waiters. The task threads
  // are joined before the windows are released.
  end_loop();
  tasks_.shutdown();
  std::vector<std::shared_ptr<window>> ws;
  {
    std::lock_guard l(core_->mu);
    // The windows are swapped out under the lock and released when `ws` goes out of scope, after
    // the lock has been dropped.
    ws.swap(core_->windows);
  }
}

result<window_ref> app::create_window(window_options options) {
  // Off the main thread, the call re-runs itself on the main thread and blocks until a pump runs
  // it. `out` starts as loop_ended, for a post that succeeds but is dropped before it runs.
  if (!on_main_thread()) {
    result<window_ref> out = fail(errc::loop_ended, "the event loop has ended");
    auto posted = run_on_main([&] { out = create_window(std::move(options)); });
    if (!posted) return tl::unexpected(posted.error());
    return out;
  }
  url::url start;
  // External URLs must parse as absolute URLs; any other value is joined onto the pages URL.
  if (options.url.type == webview_url::kind::external) {
    auto u = url::parse(options.url.value);
    if (!u) return shell::fail(errc::invalid_argument, "not an absolute URL: " + options.url.value);
    start = *u;
  } else {
    auto u = url::join(pages_url_, options.url.value);
    if (!u) return shell::fail(errc::invalid_argument, "not a local page: " + options.url.value);
    start = *u;
  }
  std::shared_ptr<window> w;
  {
    std::lock_guard l(core_->mu);
    // The checks run in this order: an ended loop, an injected failure, then a label already in
    // use.
    if (core_->loop_ended) return shell::fail(errc::loop_ended, "the event loop has ended");
    if (fail_create_) return shell::fail(errc::platform, "window creation failed");
    for (auto& other : core_->windows)
      if (other->label() == options.label) return shell::fail(errc::label_taken, "a window labelled " + options.label + " exists");
    // The options are recorded before they are moved into the window, so created() shows every
    // successful creation.
    created_.push_back(options);
    w = std::make_shared<window>(core_, std::move(options), start);
    // Each new window starts with its own copy of the app-wide failure set; later changes to that
    // set do not reach existing windows.
    w->failing_ = new_window_failures_;
    core_->windows.push_back(w);
  }
  // The store is told about the window outside the lock, after the window is already listed.
  if (window_state_) window_state_->window_ready(w);
  return window_ref(w);
}

std::vector<window_ref> app::windows() {
  std::lock_guard l(core_->mu);
  return {core_->windows.begin(), core_->windows.end()};
}

// Gives an empty reference when no open window has that label.
window_ref app::get_window(std::string_view label) { return fake_window(label); }

std::shared_ptr<window> app::fake_window(std::string_view label) {
  std::lock_guard l(core_->mu);
  for (auto& w : core_->windows)
    if (w->label() == label) return w;
  return nullptr;
}

bool app::on_main_thread() const { return std::this_thread::get_id() == core_->main_id; }

result<void> app::post(std::function<void()> fn) { return core_->post(std::move(fn)); }

result<void> app::run_on_main(std::function<void()> fn) {
  // On the main thread the function runs at once, unless the loop has ended.
  if (on_main_thread()) {
    {
      std::lock_guard l(core_->mu);
      if (core_->loop_ended) return shell::fail(errc::loop_ended, "the event loop has ended");
    }
    fn();
    return {};
  }
  // `done` is shared with the posted task so the waiter can tell a completed task from a queue
  // dropped by end_loop().
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto posted = core_->post([fn = std::move(fn), done, core = core_] {
    fn();
    done->store(true);
    std::lock_guard l(core->mu);
    core->cv.notify_all();
  });
  if (!posted) return posted;
  std::unique_lock l(core_->mu);
  // Wakes either when the task finishes or when the loop ends; only the first counts as success.
  core_->cv.wait(l, [&] { return done->load() || core_->loop_ended; });
  if (!done->load()) return shell::fail(errc::loop_ended, "the event loop has ended");
  return {};
}

result<void> app::add_capability(const acl::capability& cap) {
  // This flag is read and written without the core lock, unlike the other failure switches.
  if (fail_capability_) return shell::fail(errc::invalid_argument, "capability refused");
  return dispatch_.add_capability(cap);
}

result<void> app::save_window_state(std::uint32_t flags) {
  {
    std::lock_guard l(core_->mu);
    // Recorded even when the save is made to fail.
    saves_.push_back(flags);
    if (fail_save_) return shell::fail(errc::io, "saving the window state failed");
  }
  if (!window_state_) return shell::fail(errc::not_found, "no window-state store is registered");
  return window_state_->save(flags);
}

void app::exit(int code) {
  std::lock_guard l(core_->mu);
  exit_code_ = code;
}

void* app::state_by_type(std::type_index type) {
  auto it = builder_.states.find(type);
  // Asking for a state type the builder never registered aborts the process.
  if (it == builder_.states.end()) std::abort();
  return it->second.get();
}

result<void> app::run_setup() {
  if (!builder_.setup) return {};
  return builder_.setup(*this);
}

void app::second_instance(std::vector<std::string> args, std::string cwd) {
  if (builder_.single_instance) (*builder_.single_instance)(*this, std::move(args), std::move(cwd));
}

void app::fire_run_event(run_event e, const run_event_hook& hook) {
  // The shell's own components first: at exit the store writes its file before the hook runs.
  if (window_state_) window_state_->on_run_event(*this, e);
  if (hook) hook(*this, e);
}

std::shared_ptr<call_result> app::invoke_from_page(const window_ref& w, const std::string& command,
                                                   std::string args_text, std::optional<url::url> page) {
  auto out = std::make_shared<call_result>();
  auto reply = std::make_shared<responder_impl>(out, core_);
  // The dispatcher may answer at once or keep the responder for later; either way the caller polls
  // the returned result, usually with pump_until().
  dispatch_.dispatch(*this, builder_.on_command, page_call{w, std::move(page), command, args_text, reply});
  return out;
}

std::shared_ptr<call_result> app::invoke_from_page(const window_ref& w, const std::string& command,
                                                   const nlohmann::json& args, const url::url& page) {
  // The JSON arguments are serialized with dump() and dispatched as text.
  return invoke_from_page(w, command, args.dump(), std::optional<url::url>(page));
}

int app::pump() {
  int n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(core_->mu);
      if (core_->queue.empty()) return n;
      fn = std::move(core_->queue.front());
      core_->queue.pop_front();
    }
    // Each task runs without the lock, so it may post more work; such work is run in this same
    // call, since the loop continues until the queue is empty.
    fn();
    ++n;
  }
}

bool app::pump_until(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Pumps before each check of `pred`, then waits at most 2 ms for new work before trying again;
    // it returns false once `limit` passes.
    pump();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::unique_lock l(core_->mu);
    core_->cv.wait_for(l, std::chrono::milliseconds(2), [&] { return !core_->queue.empty(); });
  }
}

void app::fail_create_window(bool failing) { std::lock_guard l(core_->mu); fail_create_ = failing; }
// Affects only windows created after this call.
void app::fail_on_new_windows(op o, bool failing) {
  std::lock_guard l(core_->mu);
  if (failing) new_window_failures_.insert(o); else new_window_failures_.erase(o);
}
void app::fail_post(bool failing) { std::lock_guard l(core_->mu); core_->fail_post = failing; }
void app::fail_save_window_state(bool failing) { std::lock_guard l(core_->mu); fail_save_ = failing; }
void app::fail_add_capability(bool failing) { fail_capability_ = failing; }
void app::set_monitors(std::vector<monitor> monitors) { std::lock_guard l(core_->mu); core_->monitors = std::move(monitors); }

void app::end_loop() {
  // Declared before the lock so the dropped tasks and their captures are destroyed after the lock
  // is released.
  std::deque<std::function<void()>> dropped;  // destroyed outside the lock
  std::lock_guard l(core_->mu);
  core_->loop_ended = true;
  // Queued tasks never run; run_on_main() waiters wake and return loop_ended.
  dropped.swap(core_->queue);
  core_->cv.notify_all();
}

std::vector<window_options> app::created() const { std::lock_guard l(core_->mu); return created_; }
std::vector<std::uint32_t> app::window_state_saves() const { std::lock_guard l(core_->mu); return saves_; }
std::optional<int> app::exit_code() const { std::lock_guard l(core_->mu); return exit_code_; }

}  // namespace norvel::shell::fake
