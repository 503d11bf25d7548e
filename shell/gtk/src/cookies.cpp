// Cookies: the web context's cookie manager, kept on disk and asked for one address at a time.
#include "cookies.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include <libsoup/soup.h>

#include "norvel/posix/unique_fd.hpp"
#include "norvel/shell/gtk/handles.hpp"

namespace norvel::shell::gtk::detail {

namespace {

constexpr const char* cookie_database = "cookies.sqlite";
constexpr mode_t private_folder = S_IRWXU;            // 0700
constexpr mode_t private_file = S_IRUSR | S_IWUSR;    // 0600

// create_directories reports no error for a folder that already exists, so chmod still runs and
// narrows such a folder to 0700.
result<void> make_private_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return fail(errc::io, "cannot create " + folder.string() + ": " + ec.message());
  if (::chmod(folder.c_str(), private_folder) != 0)
    return fail(errc::io, "cannot restrict " + folder.string() + ": " + std::strerror(errno));
  return {};
}

// Creates the file readable by the user alone, or restricts an existing one; SQLite gives its
// journal the database file's mode.
result<void> make_private_file(const std::filesystem::path& file) {
  // O_NOFOLLOW makes open fail when a symbolic link sits at the database name, and O_CREAT without
  // O_EXCL reuses an existing file. The mode given to open applies only to a new file, so fchmod
  // sets 0600 either way.
  const posix::unique_fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, private_file));
  if (!fd) return fail(errc::io, "cannot create " + file.string() + ": " + std::strerror(errno));
  if (::fchmod(fd.get(), private_file) != 0)
    return fail(errc::io, "cannot restrict " + file.string() + ": " + std::strerror(errno));
  return {};
}

// An empty (null) list gives an empty vector. The caller still owns the list and its cookies and
// frees them after this copy.
std::vector<cookie> cookies_of(GList* list) {
  std::vector<cookie> out;
  for (GList* l = list; l; l = l->next) {
    auto* c = static_cast<SoupCookie*>(l->data);
    out.push_back(cookie{soup_cookie_get_name(c), soup_cookie_get_value(c), soup_cookie_get_domain(c),
                         soup_cookie_get_path(c), bool(soup_cookie_get_secure(c)), bool(soup_cookie_get_http_only(c))});
  }
  return out;
}

}  // namespace

result<void> keep_cookies(WebKitWebsiteDataManager* manager, const std::filesystem::path& data_dir) {
  // Both permission steps come before the manager is pointed at the file, so any failure returns
  // before persistent storage is set.
  if (auto r = make_private_folder(data_dir); !r) return r;
  const auto database = data_dir / cookie_database;
  if (auto r = make_private_file(database); !r) return r;
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                               database.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  return {};
}

result<std::vector<cookie>> read_cookies(main_loop& loop, WebKitWebView* view, const std::string& href) {
  struct answer {
    bool done = false;
    result<std::vector<cookie>> value = std::vector<cookie>{};
  };
  // The state is shared because the callback can run after this function has returned, when the
  // loop ended first. A heap copy of the shared_ptr travels through the callback's user data.
  auto state = std::make_shared<answer>();
  WebKitWebContext* context = webkit_web_view_get_context(view);
  WebKitCookieManager* manager =
      webkit_website_data_manager_get_cookie_manager(webkit_web_context_get_website_data_manager(context));
  webkit_cookie_manager_get_cookies(
      manager, href.c_str(), nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        // Taking the heap copy here deletes it on every path, which releases this reference to the
        // state.
        std::unique_ptr<std::shared_ptr<answer>> holder(static_cast<std::shared_ptr<answer>*>(data));
        auto& st = **holder;
        GError* err = nullptr;
        GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), res, &err);
        if (err) {
          // The GError is freed when `owned` leaves scope, after its message has been copied.
          error_ptr owned(err);
          st.value = fail(errc::platform, std::string("reading cookies failed: ") + err->message);
        } else {
          st.value = cookies_of(list);
          // The cookies were copied above, so the list and each SoupCookie are freed here.
          g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        }
        st.done = true;
      },
      new std::shared_ptr<answer>(state));
  // A nested wait: the loop keeps serving events until the answer arrives.
  loop.wait_nested([&] { return state->done; });
  // `done` is still false only when wait_nested returned before the callback ran.
  if (!state->done) return fail(errc::loop_ended, "the event loop ended before the cookies were read");
  return std::move(state->value);
}

}  // namespace norvel::shell::gtk::detail
