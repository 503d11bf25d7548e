// The system opener: GIO's default handlers and the file manager's D-Bus interface.
#include <gio/gio.h>

#include <system_error>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/detail/folders.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {
namespace {

// The longest the ShowItems call blocks reveal_path before it falls back to opening the folder.
constexpr int file_manager_timeout_ms = 5000;

// Empty when GLib cannot form a file address for the path.
std::string file_uri(const std::filesystem::path& p) {
  gchar_ptr uri(g_filename_to_uri(p.c_str(), nullptr, nullptr));
  return uri ? uri.get() : std::string();
}

// Resolves against the current working folder and normalises lexically, so "a/../b" becomes
// <cwd>/b without following links; a failed existence check counts as not found.
result<std::filesystem::path> existing_absolute(const std::filesystem::path& file) {
  if (file.empty()) return fail(errc::invalid_argument, "the path is empty");
  std::error_code ec;
  auto abs = std::filesystem::absolute(file, ec);
  if (ec) return fail(errc::io, "cannot make " + file.string() + " absolute: " + ec.message());
  abs = abs.lexically_normal();
  if (!std::filesystem::exists(abs, ec) || ec) return fail(errc::not_found, abs.string() + " does not exist");
  return abs;
}

// An existing file, made absolute, and its file address.
struct located_file {
  std::filesystem::path path;
  std::string uri;
};

result<located_file> locate(const std::filesystem::path& file) {
  auto abs = existing_absolute(file);
  if (!abs) return tl::unexpected(abs.error());
  std::string uri = file_uri(*abs);
  if (uri.empty()) return fail(errc::invalid_argument, "cannot name " + abs->string() + " as a file address");
  return located_file{std::move(*abs), std::move(uri)};
}

}  // namespace

// A launch context is made only when variables must be unset; otherwise a null context is passed
// and the application inherits the whole environment.
result<void> gio_opener::launch_default(const std::string& uri) const {
  // The launched application starts with this process's environment, less what the shell set
  // for its own child processes.
  object_ptr<GAppLaunchContext> launch;
  if (!not_inherited_.empty()) {
    launch = object_ptr<GAppLaunchContext>(g_app_launch_context_new());
    for (const auto& name : not_inherited_) g_app_launch_context_unsetenv(launch.get(), name.c_str());
  }
  GError* raw = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), launch.get(), &raw)) {
    error_ptr err(raw);
    // GIO's NOT_SUPPORTED maps to errc::not_supported, every other failure to errc::platform.
    const bool none = err && err->domain == G_IO_ERROR && err->code == G_IO_ERROR_NOT_SUPPORTED;
    return fail(none ? errc::not_supported : errc::platform, "cannot open " + uri + ": " + message_of(err.get()));
  }
  return {};
}

result<void> gio_opener::open_url(const std::string& address) {
  if (address.empty()) return fail(errc::invalid_argument, "the address is empty");
  gchar_ptr scheme(g_uri_parse_scheme(address.c_str()));
  if (!scheme) return fail(errc::invalid_argument, "not an absolute address: " + address);
  return launch_default(address);
}

result<void> gio_opener::open_path(const std::filesystem::path& file) {
  auto found = locate(file);
  if (!found) return tl::unexpected(found.error());
  return launch_default(found->uri);
}

result<void> gio_opener::reveal_path(const std::filesystem::path& file) {
  auto found = locate(file);
  if (!found) return tl::unexpected(found.error());

  GError* raw = nullptr;
  object_ptr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
  // The bus error is only freed; without a bus the code falls through to opening the folder.
  error_ptr bus_err(raw);
  if (bus) {
    const char* uris[] = {found->uri.c_str(), nullptr};
    raw = nullptr;
    variant_ptr reply(g_dbus_connection_call_sync(bus.get(), "org.freedesktop.FileManager1",
                                                  "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
                                                  "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, file_manager_timeout_ms, nullptr, &raw));
    // Any failed call, including no such service or a timeout after file_manager_timeout_ms, ends
    // here with a null reply and takes the fallback below.
    error_ptr call_err(raw);
    if (reply) return {};
  }
  // No file manager answers on the session bus: open the folder that holds the file.
  const auto& abs = found->path;
  // /home/u/a.txt opens /home/u; the root has no relative path and opens itself.
  const std::filesystem::path folder = abs.has_relative_path() ? abs.parent_path() : abs;
  return launch_default(file_uri(folder));
}

result<void> gio_opener::open_startup_settings() {
  auto config = detail::user_config_home();
  if (!config) return fail(errc::not_found, "the configuration folder cannot be resolved");
  const auto autostart = *config / "autostart";
  std::error_code ec;
  // Parents are created too, and an existing folder is no error, so the file manager always has a
  // folder to show.
  std::filesystem::create_directories(autostart, ec);
  if (ec) return fail(errc::io, "cannot create " + autostart.string() + ": " + ec.message());
  return launch_default(file_uri(autostart));
}

}  // namespace norvel::shell::gtk::services
