#include "shell_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "cookies.hpp"
#include "downloads.hpp"
#include "updater.hpp"
#include "gtk_window.hpp"

#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::detail {

namespace {


std::string data_folder_name(const context& ctx) {
  return ctx.config.identifier.empty() ? std::string("norvel") : ctx.config.identifier;
}

}  // namespace

struct service_set {
  explicit service_set(std::vector<std::string> not_inherited) : opener(std::move(not_inherited)) {}

  std::unique_ptr<services::single_instance> guard;
  std::unique_ptr<services::pages_server> pages;
  std::unique_ptr<services::invoke_bridge> bridge;
  services::gio_opener opener;
  std::unique_ptr<services::dbus_notifier> notifications;
  services::soup_probe probe;
  std::shared_ptr<update_component> updater;
  std::unique_ptr<update_client> no_updater = make_unregistered_updater();
};

shell_app::shell_app(builder b, context ctx, std::vector<std::string> not_inherited)
    : builder_(std::move(b)),
      ctx_(std::move(ctx)),
      services_(std::make_unique<service_set>(std::move(not_inherited))),
      dispatch_(ctx_.acl) {
  auto fallback = url::parse("http://127.0.0.1/");
  if (fallback) pages_url_ = *fallback;
  services_->notifications = std::make_unique<services::dbus_notifier>(
      ctx_.config.product_name.empty() ? std::string("Norvel") : ctx_.config.product_name, data_folder_name(ctx_));
}

shell_app::~shell_app() = default;

result<bool> shell_app::init() {
  // The single-instance guard comes first: a second instance touches nothing else.
  if (builder_.single_instance) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto guard =
        services::single_instance::acquire(ctx_.config.identifier, builder_.args, ec ? std::string() : cwd.string(),
                                           loop_, [this](std::vector<std::string> args, std::string dir) {
                                             if (builder_.single_instance)
                                               (*builder_.single_instance)(*this, std::move(args), std::move(dir));
                                           });
    if (!guard) return tl::unexpected(guard.error());
    if (!(*guard)->is_primary()) return false;
    services_->guard = std::move(*guard);
  }

  // One web context for every window, its data kept under the application's own folders.
  const std::string name = data_folder_name(ctx_);
  const auto data_dir = std::filesystem::path(g_get_user_data_dir()) / name / "webkit";
  const auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / name / "webkit";
  auto manager = object_ptr<WebKitWebsiteDataManager>(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  // A dashboard's login lives in its cookies: without a persistent store WebKit keeps them in
  // memory only. A store that cannot be set up leaves them there; the application still runs.
  if (auto kept = keep_cookies(manager.get(), data_dir); !kept) {
    std::cerr << "cookies are kept for this run only: " << kept.error().message << std::endl;
  }
  web_context_ = object_ptr<WebKitWebContext>(webkit_web_context_new_with_website_data_manager(manager.get()));
  downloads_ = std::make_unique<download_router>(web_context_.get(),
                                                [this](WebKitWebView* view) { return window_of(view); });

  if (ctx_.assets) {
    auto pages = services::pages_server::start(ctx_.assets);
    if (!pages) return tl::unexpected(pages.error());
    services_->pages = std::move(*pages);
    pages_url_ = services_->pages->origin();
  }
  auto bridge = services::invoke_bridge::create(loop_, web_context_.get(), [this](services::invoke_bridge::call c) {
    dispatch_.dispatch(*this, builder_.on_command,
                       page_call{window_of(c.view), std::move(c.page), std::move(c.command), c.args,
                                 std::move(c.reply)});
  });
  if (!bridge) return tl::unexpected(bridge.error());
  services_->bridge = std::move(*bridge);

  // The registered components, in order: the window-state store (its file is read here, after
  // the single-instance guard has let this process go on), then the others.
  if (builder_.window_state) {
    window_state_ = std::make_shared<window_state::store>(*builder_.window_state);
    if (auto r = window_state_->setup(*this); !r) {
      return fail(r.error().code, std::string(window_state_->name()) + ": " + r.error().message);
    }
  }

  // The update client comes after the components registered before it (the window-state store).
  if (builder_.updater) {
    services_->updater = make_update_component();
    builder_.components.push_back(services_->updater);
  }
  for (const auto& component : builder_.components) {
    auto r = component->setup(*this);
    if (!r) {
      return fail(r.error().code, std::string(component->name()) + ": " + r.error().message);
    }
  }
  return true;
}

void shell_app::emit_run_event(run_event e) {
  // At exit the window-state store has been served already, while the windows could still be
  // read (see run_loop).
  if (window_state_ && e != run_event::exit) window_state_->on_run_event(*this, e);
  for (const auto& component : builder_.components) component->on_run_event(*this, e);
  if (on_run_event_) on_run_event_(*this, e);
}

int shell_app::run_loop(run_event_hook on_run_event) {
  on_run_event_ = std::move(on_run_event);
  bool setup_failed = false;
  signals_ = std::make_unique<termination_signals>([this] { end_on_signal(); });
  loop_.run([&] {
    if (builder_.setup) {
      auto r = builder_.setup(*this);
      if (!r) {
        std::cerr << r.error().message << std::endl;
        setup_failed = true;
        exit_code_ = 1;
        loop_.quit();
        return;
      }
    }
    emit_run_event(run_event::ready);
  }, [&] {
    // The exit has begun: a termination signal now ends the process at once.
    signals_.reset();
    // The store saves first, before the loop is marked ended: windows still open (after exit())
    // answer its questions, and the file is written before the application's hook runs.
    if (!setup_failed && window_state_) window_state_->on_run_event(*this, run_event::exit);
  });
  if (setup_failed) return 1;
  emit_run_event(run_event::exit);
  return exit_code_.load();
}

void shell_app::end_on_signal() {
  // As the user closing every window: each one's close request runs (the main window remembers
  // its page, the window-state store its place), then the loop ends with code 0. What the display
  // sent before the signal (a resize or a move the user has just made) is taken in first, as it
  // would be before a click on a close button.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_sync(display);
  auto posted = loop_.post_after_events([this] {
    for (const auto& w : windows()) static_cast<gtk_window&>(*w).request_close();
    exit(0);
  });
  if (!posted) exit(0);
}

result<window_ref> shell_app::create_window(window_options options) {
  return loop_.request<window_ref>([this, options = std::move(options)]() mutable { return create_on_main(options); });
}

result<window_ref> shell_app::create_on_main(window_options options) {
  if (options.label.empty()) return fail(errc::invalid_argument, "a window needs a label");
  url::url start;
  if (options.url.type == webview_url::kind::local) {
    std::string path = options.url.value;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    auto joined = url::join(pages_url_, path);
    if (!joined) return fail(errc::invalid_argument, "the local page '" + options.url.value + "' is not a valid path");
    start = *joined;
  } else {
    auto parsed = url::parse(options.url.value);
    if (!parsed) return fail(errc::invalid_argument, "the start address '" + options.url.value + "' is not a URL");
    start = *parsed;
  }
  std::shared_ptr<gtk_window> w;
  {
    std::lock_guard lk(windows_m_);
    if (windows_.count(options.label)) {
      return fail(errc::label_taken, "a window labelled '" + options.label + "' exists already");
    }
    const std::string label = options.label;
    w = std::make_shared<gtk_window>(*this, std::move(options));
    windows_.emplace(label, w);
  }
  auto built = w->build(start);
  if (!built) {
    std::lock_guard lk(windows_m_);
    windows_.erase(w->label());
    return tl::unexpected(built.error());
  }
  return w;
}

std::vector<window_ref> shell_app::windows() {
  std::lock_guard lk(windows_m_);
  std::vector<window_ref> out;
  for (const auto& [label, w] : windows_) out.push_back(w);
  return out;
}

window_ref shell_app::get_window(std::string_view label) {
  std::lock_guard lk(windows_m_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::shared_ptr<gtk_window> shell_app::window_of(WebKitWebView* view) {
  std::lock_guard lk(windows_m_);
  for (const auto& [label, w] : windows_) {
    if (w->view() == view) return w;
  }
  return nullptr;
}

void shell_app::window_created(gtk_window& w) {
  if (window_state_) window_state_->window_ready(std::static_pointer_cast<window>(w.shared_from_this()));
}

WebKitWebView* shell_app::process_to_share(const gtk_window& for_window) {
  std::lock_guard lk(windows_m_);
  for (const auto& [label, w] : windows_) {
    if (w.get() != &for_window && !w->destroyed() && w->view()) return w->view();
  }
  return nullptr;
}

void shell_app::window_destroyed(gtk_window& w) {
  bool last = false;
  {
    std::lock_guard lk(windows_m_);
    auto it = windows_.find(w.label());
    if (it != windows_.end() && it->second.get() == &w) windows_.erase(it);
    last = windows_.empty();
  }
  if (last && loop_.running()) {
    emit_run_event(run_event::exit_requested);
    loop_.quit();
  }
}

result<void> shell_app::run_on_main(std::function<void()> fn) {
  return loop_.request<void>([fn = std::move(fn)]() -> result<void> {
    fn();
    return {};
  });
}

result<void> shell_app::add_capability(const acl::capability& cap) { return dispatch_.add_capability(cap); }

void shell_app::attach_bridge(WebKitWebView* view) {
  if (services_->bridge) services_->bridge->attach(view);
}

std::optional<std::filesystem::path> shell_app::config_dir() {
  return services::config_dir(ctx_.config.identifier);
}

std::optional<std::filesystem::path> shell_app::documents_dir() {
  return services::documents_dir();
}

system_opener& shell_app::opener() { return services_->opener; }
notifier& shell_app::notifications() { return *services_->notifications; }
server_probe& shell_app::probe() { return services_->probe; }
update_client& shell_app::updater() {
  if (services_->updater) return *services_->updater;
  return *services_->no_updater;
}

result<void> shell_app::save_window_state(std::uint32_t flags) {
  if (!window_state_) return fail(errc::not_found, "no window-state store is registered");
  return window_state_->save(flags);
}

void shell_app::exit(int code) {
  exit_code_ = code;
  if (loop_.running()) {
    loop_.quit();
    return;
  }
  if (loop_.ended()) return;  // the exit run event is being delivered; the code is kept
  std::fflush(nullptr);
  std::cout.flush();
  std::cerr.flush();
  ::_exit(code);
}

void* shell_app::state_by_type(std::type_index type) {
  auto it = builder_.states.find(type);
  if (it == builder_.states.end() || !it->second) {
    std::cerr << "no state registered of type " << type.name() << std::endl;
    std::abort();
  }
  return it->second.get();
}

}  // namespace norvel::shell::gtk::detail
