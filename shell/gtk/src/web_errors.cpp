#include "web_errors.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "norvel/shell/window.hpp"

namespace norvel::shell::gtk::detail {

namespace {

int io_error_status(int code) {
  switch (code) {
    case G_IO_ERROR_CONNECTION_REFUSED:
    case G_IO_ERROR_PROXY_FAILED:
    case G_IO_ERROR_PROXY_AUTH_FAILED:
    case G_IO_ERROR_PROXY_NOT_ALLOWED:
    case G_IO_ERROR_PROXY_NEED_AUTH:
      return web_error::cannot_connect;
    case G_IO_ERROR_HOST_NOT_FOUND:
      return web_error::host_name_not_resolved;
    case G_IO_ERROR_HOST_UNREACHABLE:
    case G_IO_ERROR_NETWORK_UNREACHABLE:
      return web_error::server_unreachable;
    case G_IO_ERROR_TIMED_OUT:
      return web_error::timeout;
    case G_IO_ERROR_CANCELLED:
      return web_error::operation_canceled;
    // A server that accepts and closes or resets: "Connection reset by peer" before the request
    // is read, "Connection terminated unexpectedly" (partial input) after it, or with a response
    // cut short.
    case G_IO_ERROR_CONNECTION_CLOSED:  // also G_IO_ERROR_BROKEN_PIPE
    case G_IO_ERROR_PARTIAL_INPUT:
      return web_error::connection_reset;
    case G_IO_ERROR_NOT_CONNECTED:
      return web_error::disconnected;
    case G_IO_ERROR_INVALID_DATA:
      return web_error::error_http_invalid_server_response;
    default:
      return web_error::unknown;
  }
}

int webkit_network_status(int code) {
  switch (code) {
    case WEBKIT_NETWORK_ERROR_CANCELLED:
      return web_error::operation_canceled;
    // The transport failed under the load: the connection is gone, which is no abort of the
    // shell's (connection aborted and canceled are the statuses the offline fallback ignores).
    case WEBKIT_NETWORK_ERROR_TRANSPORT:
      return web_error::disconnected;
    case WEBKIT_NETWORK_ERROR_FAILED:
      return web_error::unexpected_error;
    default:
      return web_error::unknown;
  }
}

int soup_session_status(int code) {
  switch (code) {
    case SOUP_SESSION_ERROR_PARSING:
    case SOUP_SESSION_ERROR_ENCODING:
      return web_error::error_http_invalid_server_response;
    case SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS:
    case SOUP_SESSION_ERROR_TOO_MANY_RESTARTS:
    case SOUP_SESSION_ERROR_REDIRECT_NO_LOCATION:
    case SOUP_SESSION_ERROR_REDIRECT_BAD_URI:
      return web_error::redirect_failed;
    default:
      return web_error::unknown;
  }
}

bool is(std::string_view domain, GQuark q) { return domain == g_quark_to_string(q); }

}  // namespace

int web_error_status(std::string_view domain, int code) {
  if (is(domain, G_IO_ERROR)) return io_error_status(code);
  if (is(domain, G_RESOLVER_ERROR)) {
    (void)code;  // not found and temporary failure alike: the name did not resolve
    return web_error::host_name_not_resolved;
  }
  if (is(domain, G_TLS_ERROR)) return web_error::certificate_is_invalid;
  if (is(domain, WEBKIT_NETWORK_ERROR)) return webkit_network_status(code);
  if (is(domain, WEBKIT_POLICY_ERROR)) {
    // A load the shell or WebKit stopped by policy: a refused navigation, a response turned
    // into a download, an address WebKit cannot show.
    return code == WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT ? web_error::cannot_connect
                                                                  : web_error::operation_canceled;
  }
  if (is(domain, SOUP_SESSION_ERROR)) return soup_session_status(code);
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
