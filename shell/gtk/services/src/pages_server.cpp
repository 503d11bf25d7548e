// The local pages origin: a loopback libsoup server answering the embedded asset table.
#include <libsoup/soup.h>

#include <string>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {

// Owned by the pages_server; the libsoup handler receives a raw pointer to it, so it must stay at
// one address for as long as the handler is registered.
struct pages_server::impl {
  std::shared_ptr<const asset_table> assets;
  object_ptr<SoupServer> server;

  // Answers GET and HEAD with the asset stored under the exact request path, 405 with an Allow
  // header for any other method, and 404 with a short plain-text body when no asset matches.
  static void handle(SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
    auto* self = static_cast<impl*>(data);
    const char* method = soup_server_message_get_method(msg);
    // The pointer comparison with libsoup's interned method string is a fast path; the string
    // comparison covers a method that is not interned.
    const bool get = method == SOUP_METHOD_GET || g_strcmp0(method, "GET") == 0;
    const bool head = method == SOUP_METHOD_HEAD || g_strcmp0(method, "HEAD") == 0;
    SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
    if (!get && !head) {
      soup_message_headers_replace(headers, "Allow", "GET, HEAD");
      soup_server_message_set_status(msg, SOUP_STATUS_METHOD_NOT_ALLOWED, nullptr);
      return;
    }
    // libsoup hands over the path without its query; keys are compared exactly.
    std::optional<asset> found = path ? self->assets->get(path) : std::nullopt;
    if (!found) {
      static constexpr char body[] = "not found";
      soup_server_message_set_status(msg, SOUP_STATUS_NOT_FOUND, nullptr);
      // The body is a static array, so libsoup may use it without copying; sizeof minus one leaves
      // out the terminating null.
      soup_server_message_set_response(msg, "text/plain; charset=utf-8", SOUP_MEMORY_STATIC, body, sizeof body - 1);
      return;
    }
    // Assets are never cached by the client and their declared content type is not second-guessed.
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_server_message_set_status(msg, SOUP_STATUS_OK, nullptr);
    // For HEAD libsoup sends the headers (Content-Length included) and leaves the body out.
    soup_server_message_set_response(msg, found->content_type.c_str(), SOUP_MEMORY_COPY, found->bytes.data(),
                                     found->bytes.size());
  }
};

pages_server::pages_server(std::unique_ptr<impl> p, url::url origin) : impl_(std::move(p)), origin_(std::move(origin)) {}

// The handler is removed before the server stops listening, so no request can reach the impl while
// it is being destroyed.
pages_server::~pages_server() {
  if (impl_ && impl_->server) {
    soup_server_remove_handler(impl_->server.get(), nullptr);
    soup_server_disconnect(impl_->server.get());
  }
}

result<std::unique_ptr<pages_server>> pages_server::start(std::shared_ptr<const asset_table> assets) {
  if (!assets) return fail(errc::invalid_argument, "the pages server needs an asset table");
  auto p = std::make_unique<impl>();
  p->assets = std::move(assets);
  // The server-header property is set to null, and the second null ends the property list.
  p->server.reset(soup_server_new("server-header", nullptr, nullptr));
  if (!p->server) return fail(errc::platform, "cannot create the pages server");
  // The null path registers the handler for every path; its user data is the impl, whose address
  // does not change when the unique_ptr is moved into the pages_server.
  soup_server_add_handler(p->server.get(), nullptr, &impl::handle, p.get(), nullptr);

  GError* raw = nullptr;
  object_ptr<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  object_ptr<GSocketAddress> address(g_inet_socket_address_new(loopback.get(), 0));
  if (!soup_server_listen(p->server.get(), address.get(), static_cast<SoupServerListenOptions>(0), &raw)) {
    error_ptr err(raw);
    return fail(errc::platform, "cannot listen on the loopback interface: " + message_of(err.get()));
  }
  GSList* uris = soup_server_get_uris(p->server.get());
  std::optional<int> port;
  // Only the first URI's port is used; the list is walked to its end only because the loop has no
  // early exit.
  for (GSList* it = uris; it; it = it->next) {
    if (!port) port = g_uri_get_port(static_cast<GUri*>(it->data));
  }
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
  // Without a positive port the origin cannot be built, so starting fails.
  if (!port || *port <= 0) return fail(errc::platform, "the pages server has no port");

  auto origin = url::parse("http://127.0.0.1:" + std::to_string(*port) + "/");
  if (!origin) return fail(errc::platform, "the pages server's address does not parse");
  return std::unique_ptr<pages_server>(new pages_server(std::move(p), std::move(*origin)));
}

}  // namespace norvel::shell::gtk::services
