#include "web_errors.hpp"

#include <span>

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "norvel/shell/window.hpp"

namespace norvel::shell::gtk::detail {

namespace {

// One error code of a domain and the web error status it stands for.
struct code_status {
  int code;
  int status;
};

constexpr code_status io_errors[] = {
    {G_IO_ERROR_CONNECTION_REFUSED, web_error::cannot_connect},
    {G_IO_ERROR_PROXY_FAILED, web_error::cannot_connect},
    {G_IO_ERROR_PROXY_AUTH_FAILED, web_error::cannot_connect},
    {G_IO_ERROR_PROXY_NOT_ALLOWED, web_error::cannot_connect},
    {G_IO_ERROR_PROXY_NEED_AUTH, web_error::cannot_connect},
    {G_IO_ERROR_HOST_NOT_FOUND, web_error::host_name_not_resolved},
    {G_IO_ERROR_HOST_UNREACHABLE, web_error::server_unreachable},
    {G_IO_ERROR_NETWORK_UNREACHABLE, web_error::server_unreachable},
    {G_IO_ERROR_TIMED_OUT, web_error::timeout},
    {G_IO_ERROR_CANCELLED, web_error::operation_canceled},
    // A server that accepts and closes or resets: "Connection reset by peer" before the request
    // is read, "Connection terminated unexpectedly" (partial input) after it, or with a response
    // cut short.
    {G_IO_ERROR_CONNECTION_CLOSED, web_error::connection_reset},  // also G_IO_ERROR_BROKEN_PIPE
    {G_IO_ERROR_PARTIAL_INPUT, web_error::connection_reset},
    {G_IO_ERROR_NOT_CONNECTED, web_error::disconnected},
    {G_IO_ERROR_INVALID_DATA, web_error::error_http_invalid_server_response},
};

constexpr code_status webkit_network_errors[] = {
    {WEBKIT_NETWORK_ERROR_CANCELLED, web_error::operation_canceled},
    // The transport failed under the load: the connection is gone, which is no abort of the
    // shell's (connection aborted and canceled are the statuses the offline fallback ignores).
    {WEBKIT_NETWORK_ERROR_TRANSPORT, web_error::disconnected},
    {WEBKIT_NETWORK_ERROR_FAILED, web_error::unexpected_error},
};

constexpr code_status soup_session_errors[] = {
    {SOUP_SESSION_ERROR_PARSING, web_error::error_http_invalid_server_response},
    {SOUP_SESSION_ERROR_ENCODING, web_error::error_http_invalid_server_response},
    {SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, web_error::redirect_failed},
    {SOUP_SESSION_ERROR_TOO_MANY_RESTARTS, web_error::redirect_failed},
    {SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION, web_error::redirect_failed},
    {SOUP_SESSION_ERROR_REDIRECT_BAD_URI, web_error::redirect_failed},
};

// The status of `code` in `table`; unknown for a code it does not name.
int status_in(std::span<const code_status> table, int code) {
  for (const auto& entry : table) {
    if (entry.code == code) return entry.status;
  }
  return web_error::unknown;
}

bool is(std::string_view domain, GQuark q) { return domain == g_quark_to_string(q); }

}  // namespace

int web_error_status(std::string_view domain, int code) {
  if (is(domain, G_IO_ERROR)) return status_in(io_errors, code);
  if (is(domain, G_RESOLVER_ERROR)) {
    (void)code;  // not found and temporary failure alike: the name did not resolve
    return web_error::host_name_not_resolved;
  }
  if (is(domain, G_TLS_ERROR)) return web_error::certificate_is_invalid;
  if (is(domain, WEBKIT_NETWORK_ERROR)) return status_in(webkit_network_errors, code);
  if (is(domain, WEBKIT_POLICY_ERROR)) {
    // A load the shell or WebKit stopped by policy: a refused navigation, a response turned
    // into a download, an address WebKit cannot show.
    return code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT ? web_error::cannot_connect
                                                                  : web_error::operation_canceled;
  }
  if (is(domain, SOUP_SESSION_ERROR)) return status_in(soup_session_errors, code);
  if (is(domain, WEBKIT_DOWNLOAD_ERROR)) return web_error::operation_canceled;
  return web_error::unknown;
}

int tls_error_status(unsigned flags) {
  if (flags & G_TLS_CERTIFICATE_BAD_IDENTITY) return web_error::certificate_common_name_incorrect;
  if (flags & G_TLS_CERTIFICATE_EXPIRED) return web_error::certificate_expired;
  if (flags & G_TLS_CERTIFICATE_REVOKED) return web_error::certificate_revoked;
  return web_error::certificate_is_invalid;
}

}  // namespace norvel::shell::gtk::detail
