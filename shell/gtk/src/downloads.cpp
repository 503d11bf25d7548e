#include "downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "gtk_window.hpp"
#include "norvel/posix/files.hpp"

namespace norvel::shell::gtk::detail {

namespace {

// The proposed name when the web view suggests none that can name a file.
constexpr const char* fallback_file_name = "download";

struct file_identity {
  dev_t device = 0;
  ino_t inode = 0;
};

std::optional<file_identity> identity_of(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return file_identity{st.st_dev, st.st_ino};
}

// Where the web view would save a download by itself: its download folder (else the home
// folder) and the file name it suggests.
std::filesystem::path proposed_destination(const gchar* suggested) {
  const char* dir = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD);
  const std::filesystem::path folder = dir ? dir : g_get_home_dir();
  // Only the file name of the suggestion counts: it never picks the folder.
  std::string name = suggested ? std::filesystem::path(suggested).filename().string() : std::string();
  if (name.empty() || name == "." || name == "..") name = fallback_file_name;
  return folder / name;
}

// Gives the complete file at `from` the name `to`, never replacing an entry there: false when the
// name is taken (or the move fails), and the file then stays at `from`.
bool move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno != EINVAL && errno != ENOSYS) return false;
  // A file system without that rename: a second link (refused when the name is taken), else,
  // where links are not supported either, a rename once the name is seen free.
  if (::link(from.c_str(), to.c_str()) == 0) {
    (void)::unlink(from.c_str());
    return true;
  }
  if (errno == EEXIST || !posix::nothing_at(to)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

std::optional<std::filesystem::path> saved_path(WebKitDownload* d) {
  const char* dest = webkit_download_get_destination(d);
  if (!dest || !*dest) return std::nullopt;
  if (g_str_has_prefix(dest, "file:")) {
    gchar* path = g_filename_from_uri(dest, nullptr, nullptr);
    if (!path) return std::nullopt;
    return std::filesystem::path(take_string(path));
  }
  return std::filesystem::path(dest);
}

}  // namespace

struct download_router::download {
  download_router* router = nullptr;
  object_ptr<WebKitDownload> handle;
  std::shared_ptr<gtk_window> window;  // kept until the end: a popup may close before its download ends
  std::string address;
  std::optional<std::string> referer;  // of its request
  std::optional<std::filesystem::path> destination;  // the final name
  std::optional<std::filesystem::path> partial;      // where the web view writes until the end
  std::optional<file_identity> made;                 // the file made for the download at `partial`
  bool failed = false;
  std::vector<signal_connection> signals;  // of `handle`, to this record

  const download_hook* hook() const {
    if (!window || !window->options().on_download) return nullptr;
    return &window->options().on_download;
  }

  // A file made for this download and still there after a failure: WebKit removes its own
  // partial files, this is what is left of the reservation when it did not.
  void remove_leftover() const {
    if (!partial || !made) return;
    const auto now = identity_of(*partial);
    if (!now || now->device != made->device || now->inode != made->inode) return;
    std::error_code ignored;
    std::filesystem::remove(*partial, ignored);
  }

  // The complete file under its final name; under the partial name when an entry has come to the
  // final one meanwhile (never replaced).
  std::optional<std::filesystem::path> publish() const {
    if (!destination || !partial) return std::nullopt;
    // The data reaches the disk before the name does, so that not even a power loss right after
    // leaves the final name on a file whose data was never written.
    posix::flush_to_disk(*partial);
    if (!move_without_replacing(*partial, *destination)) return *partial;
    posix::flush_to_disk(destination->parent_path());
    return *destination;
  }
};

download_router::download_router(WebKitWebContext* context, window_lookup lookup)
    : context_(ref_object(context)), lookup_(std::move(lookup)) {
  started_ = connect_signal(context_.get(), "download-started", on_started, this);
}

download_router::~download_router() {
  started_.disconnect();
  running_.clear();
}

void download_router::on_started(WebKitWebContext*, WebKitDownload* d, gpointer data) {
  auto* self = static_cast<download_router*>(data);
  auto dl = std::make_unique<download>();
  dl->router = self;
  dl->handle = ref_object(d);
  if (WebKitWebView* view = webkit_download_get_web_view(d)) dl->window = self->lookup_(view);
  if (WebKitURIRequest* r = webkit_download_get_request(d)) {
    if (const char* uri = webkit_uri_request_get_uri(r)) dl->address = uri;
    dl->referer = referer_of(r);
  }
  dl->signals.push_back(connect_signal(d, "decide-destination", on_decide_destination, dl.get()));
  dl->signals.push_back(connect_signal(d, "failed", on_failed, dl.get()));
  dl->signals.push_back(connect_signal(d, "finished", on_finished, dl.get()));
  // The download goes on without the window it started in: a window opened for it is left empty.
  if (dl->window) dl->window->close_if_left_empty();
  self->running_[d] = std::move(dl);
}

gboolean download_router::on_decide_destination(WebKitDownload* d, gchar* suggested, gpointer data) {
  auto* dl = static_cast<download*>(data);
  // A download that a frame of another origin started on its own (no user gesture) is no
  // download of the user's: nothing is saved, nothing is opened, and the hook never hears of it.
  if (dl->window && dl->window->refuses_download(dl->address, dl->referer)) {
    webkit_download_cancel(d);
    return TRUE;
  }
  download_event e;
  e.event = download_event::kind::requested;
  e.address = dl->address;
  e.destination = proposed_destination(suggested);
  // Cancelling may end the download at once (and `dl` with it): nothing touches `dl` after it.
  bool go = true;
  if (const download_hook* hook = dl->hook()) go = (*hook)(*dl->window, e);
  const auto partial = partial_download_path(e.destination);
  if (e.reserved) {
    dl->destination = e.destination;
    dl->partial = partial;
    dl->made = identity_of(partial);
  }
  if (!go) {
    webkit_download_cancel(d);
    return TRUE;
  }
  if (!e.reserved) {
    // Existing entries stay untouched: one at the partial name, or one at the final name, which
    // this download would take at its end.
    if (!posix::create_exclusively(partial)) {
      webkit_download_cancel(d);
      return TRUE;
    }
    if (!posix::nothing_at(e.destination)) {
      std::error_code ignored;
      std::filesystem::remove(partial, ignored);
      webkit_download_cancel(d);
      return TRUE;
    }
    dl->destination = e.destination;
    dl->partial = partial;
    dl->made = identity_of(partial);
  }
  // The web view writes under the partial name, never the final one: it makes its destination
  // at once, empty, and fills it only at the end (through a file of its own beside it), so a
  // crash in between would leave an empty file under the final name.
  gchar* uri = g_filename_to_uri(partial.c_str(), nullptr, nullptr);
  if (!uri) {
    webkit_download_cancel(d);
    return TRUE;
  }
  // The destination is this download's own, empty file: the web view writes over it.
  webkit_download_set_allow_overwrite(d, TRUE);
  webkit_download_set_destination(d, take_string(uri).c_str());
  return TRUE;
}

void download_router::on_failed(WebKitDownload*, GError*, gpointer data) {
  static_cast<download*>(data)->failed = true;
}

void download_router::on_finished(WebKitDownload* d, gpointer data) {
  auto* dl = static_cast<download*>(data);
  download_router* self = dl->router;
  download_event e;
  e.event = download_event::kind::finished;
  e.address = dl->address;
  e.success = !dl->failed;
  if (e.success) {
    e.path = dl->partial ? dl->publish() : saved_path(d);
  } else {
    dl->remove_leftover();
  }
  if (const download_hook* hook = dl->hook()) (void)(*hook)(*dl->window, e);
  self->running_.erase(d);
}

}  // namespace norvel::shell::gtk::detail
