#include "shell_app.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "drag_script.hpp"
#include "updater.hpp"
#include "window_impl.hpp"

#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::detail {

namespace {

class unsupported_notifier final : public notifier {
 public:
  result<void> show(const std::string&, const std::string&, std::function<void()>) override {
    return fail(errc::not_supported, "notifications are not available");
  }
};

// Asked by the shell's page script for the label of the calling window; never a command.
constexpr std::string_view view_label_command = "@view";

std::string data_folder_name(const context& ctx) {
  return ctx.config.identifier.empty() ? std::string("norvel") : ctx.config.identifier;
}

}  // namespace

struct service_set {
  std::unique_ptr<services::single_instance> guard;
  std::unique_ptr<services::pages_server> pages;
  std::unique_ptr<services::invoke_bridge> bridge;
  services::gio_opener opener;
  unsupported_notifier notifications;
  std::shared_ptr<update_component> updater;
  std::unique_ptr<update_client> no_updater = make_unregistered_updater();
};

shell_app::shell_app(builder b, context ctx)
    : builder_(std::move(b)), ctx_(std::move(ctx)), services_(std::make_unique<service_set>()), acl_(ctx_.acl) {
  auto fallback = url::parse("http://127.0.0.1/");
  if (fallback) pages_url_ = *fallback;
}

shell_app::~shell_app() = default;

result<bool> shell_app::init() {
  // The single-instance guard comes first: a second instance touches nothing else.
  if (builder_.single_instance) {
    std::error_code ec;
    auto cwd = std::filesystem::current_path(ec);
    auto guard = services::single_instance::acquire(
        ctx_.config.identifier, builder_.args, ec ? std::string() : cwd.string(),
        [this](std::vector<std::string> args, std::string dir) {
          if (builder_.single_instance) (*builder_.single_instance)(*this, std::move(args), std::move(dir));
        });
    if (!guard) return tl::unexpected(guard.error());
    if (!(*guard)->is_primary()) return false;
    services_->guard = std::move(*guard);
  }

  // One web context for every window, its data kept under the application's own folders.
  const std::string name = data_folder_name(ctx_);
  const auto data_dir = std::filesystem::path(g_get_user_data_dir()) / name / "webkit";
  const auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / name / "webkit";
  auto manager = object_ptr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  web_context_ = object_ptr<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  g_signal_connect(web_context_.get(), "download-started", G_CALLBACK(on_download_started), this);

  if (ctx_.assets) {
    auto pages = services::pages_server::start(ctx_.assets);
    if (!pages) return tl::unexpected(pages.error());
    services_->pages = std::move(*pages);
    pages_url_ = services_->pages->origin();
  }
  services_->bridge = services::invoke_bridge::create(web_context_.get(), [this](services::invoke_bridge::call c) {
    auto w = window_of(c.view);
    if (!w) {
      c.reply->reject("command " + c.command + " called from a web view without a window");
      return;
    }
    if (c.command == view_label_command) {  // the shell's own question: which window is this?
      c.reply->resolve(w->label());
      return;
    }
    const bool local = c.page && url::same_origin(c.page->origin(), pages_url_.origin());
    acl::caller who{w->label(), w->label(), c.page ? &*c.page : nullptr, local};
    {
      std::lock_guard lk(acl_m_);
      auto granted = acl::check(acl_, c.command, who);
      if (!granted) {
        c.reply->reject(granted.error().message.empty() ? "command " + c.command + " not allowed"
                                                        : granted.error().message);
        return;
      }
    }
    auto reply = c.reply;
    const bool handled = builder_.on_command &&
                         builder_.on_command(invoke{c.command, w, std::move(c.args), c.reply});
    if (!handled) reply->reject("command " + c.command + " not found");
  });
  if (services_->bridge) shell_scripts_.push_back(services_->bridge->init_script());
  shell_scripts_.emplace_back(drag_script);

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
  for (const auto& component : builder_.components) component->on_run_event(*this, e);
  if (on_run_event_) on_run_event_(*this, e);
}

int shell_app::run_loop(run_event_hook on_run_event) {
  on_run_event_ = std::move(on_run_event);
  bool setup_failed = false;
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
  });
  if (setup_failed) return 1;
  emit_run_event(run_event::exit);
  return exit_code_.load();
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

result<void> shell_app::add_capability(const acl::capability& cap) {
  std::lock_guard lk(acl_m_);
  return acl::add_capability(acl_, cap);
}

std::optional<std::filesystem::path> shell_app::config_dir() {
  return services::config_dir(ctx_.config.identifier);
}

std::optional<std::filesystem::path> shell_app::documents_dir() {
  return services::documents_dir();
}

system_opener& shell_app::opener() { return services_->opener; }
notifier& shell_app::notifications() { return services_->notifications; }
update_client& shell_app::updater() {
  if (services_->updater) return *services_->updater;
  return *services_->no_updater;
}

result<void> shell_app::save_window_state(std::uint32_t) { return {}; }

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

// ---- downloads -----------------------------------------------------------------------------

namespace {

struct download_watch {
  std::weak_ptr<gtk_window> window;
  std::string address;
  bool failed = false;
};

std::optional<std::filesystem::path> destination_path(WebKitDownload* d) {
  const char* dest = webkit_download_get_destination(d);
  if (!dest || !*dest) return std::nullopt;
  if (g_str_has_prefix(dest, "file:")) {
    gchar* path = g_filename_from_uri(dest, nullptr, nullptr);
    if (!path) return std::nullopt;
    return std::filesystem::path(take_string(path));
  }
  return std::filesystem::path(dest);
}

gboolean on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer data) {
  auto* watch = static_cast<download_watch*>(data);
  auto w = watch->window.lock();
  if (!w || !w->options().on_download) return FALSE;
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  std::filesystem::path folder = dir ? dir : g_get_home_dir();
  // Only the file name of the suggestion counts: it never picks the folder.
  std::string name = suggested ? std::filesystem::path(suggested).filename().string() : std::string();
  if (name.empty() || name == "." || name == "..") name = "download";
  download_event e;
  e.event = download_event::kind::requested;
  e.address = watch->address;
  e.destination = folder / name;
  if (!w->options().on_download(*w, e)) {
    webkit_download_cancel(d);
    return TRUE;
  }
  gchar* uri = g_filename_to_uri(e.destination.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(d);
    return TRUE;
  }
  webkit_download_set_destination(d, take_string(uri).c_str());
  return TRUE;
}

void on_download_failed(WebKitDownload*, GError*, gpointer data) { static_cast<download_watch*>(data)->failed = true; }

void on_download_finished(WebKitDownload* d, gpointer data) {
  auto* watch = static_cast<download_watch*>(data);
  auto w = watch->window.lock();
  if (!w || !w->options().on_download) return;
  download_event e;
  e.event = download_event::kind::finished;
  e.address = watch->address;
  e.success = !watch->failed;
  if (e.success) e.path = destination_path(d);
  (void)w->options().on_download(*w, e);
}

}  // namespace

void shell_app::on_download_started(WebKitWebContext*, WebKitDownload* d, gpointer data) {
  auto* self = static_cast<shell_app*>(data);
  auto w = self->window_of(webkit_download_get_web_view(d));
  if (!w || !w->options().on_download) return;
  auto* watch = new download_watch{w, "", false};
  if (WebKitURIRequest* r = webkit_download_get_request(d)) {
    if (const char* uri = webkit_uri_request_get_uri(r)) watch->address = uri;
  }
  g_signal_connect(d, "decide-destination", G_CALLBACK(on_decide_destination), watch);
  g_signal_connect(d, "failed", G_CALLBACK(on_download_failed), watch);
  g_signal_connect(d, "finished", G_CALLBACK(on_download_finished), watch);
  // The watch lives as long as the download.
  g_object_set_data_full(G_OBJECT(d), "norvel-download-watch", watch,
                         [](gpointer p) { delete static_cast<download_watch*>(p); });
}

}  // namespace norvel::shell::gtk::detail
