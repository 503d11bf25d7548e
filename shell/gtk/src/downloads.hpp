// Downloads of the shell's web context: each one is handed to the download hook of the window
// whose web view started it, from its destination to its end. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>

#include <webkit2/webkit2.h>

#include "norvel/shell/gtk/handles.hpp"

namespace norvel::shell::gtk::detail {

class gtk_window;

// Follows every download of one web context. The web view writes only into a file made for the
// download under its partial name (reserved by the hook, or created exclusively here): WebKit
// deletes the destination of a download that fails, even a file that was there before the
// download, so an existing entry is never handed to it. A complete download then takes its final
// name, without replacing an entry there; a file made for a download that fails is removed.
// Every signal handler is disconnected when the router goes.
class download_router {
 public:
  // The window of a web view, or null.
  using window_lookup = std::function<std::shared_ptr<gtk_window>(WebKitWebView*)>;

  download_router(WebKitWebContext* context, window_lookup lookup);
  ~download_router();
  download_router(const download_router&) = delete;
  download_router& operator=(const download_router&) = delete;

 private:
  struct download;

  static void on_started(WebKitWebContext*, WebKitDownload*, gpointer);
  static gboolean on_decide_destination(WebKitDownload*, gchar*, gpointer);
  static void on_failed(WebKitDownload*, GError*, gpointer);
  static void on_finished(WebKitDownload*, gpointer);

  object_ptr<WebKitWebContext> context_;
  signal_connection started_;
  window_lookup lookup_;
  std::map<WebKitDownload*, std::unique_ptr<download>> running_;
};

}  // namespace norvel::shell::gtk::detail
