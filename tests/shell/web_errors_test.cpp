// The mapping of failed WebKitGTK loads onto web error statuses.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "web_errors.hpp"
#include "norvel/shell/window.hpp"

namespace norvel::shell::gtk::detail {
namespace {

// What WebKitGTK 2.50 reports (measured) and the status each maps to: a refused port
// (g-io-error 39), an unknown .invalid host (g-resolver-error 0), a server that accepts and closes
// before reading (g-io-error 44 "Connection reset by peer") or after reading the request
// (g-io-error 34 "Connection terminated unexpectedly"), one that resets (44), one that answers
// garbage or cuts the headers short (soup-session-error 0 "Could not parse HTTP response"), a
// self-signed certificate (g-tls-error 2, with the certificate flags to
// load-failed-with-tls-errors). A server that never answers makes WebKit report nothing (no
// failure within 150 s), so no status stands for it.
TEST(web_errors, maps_the_errors_seen_on_this_platform) {
  struct row {
    GQuark domain;
    int code;
    int status;
  };
  const row rows[] = {
      {G_IO_ERROR, G_IO_ERROR_PARTIAL_INPUT, web_error::connection_reset},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, web_error::cannot_connect},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, web_error::host_name_not_resolved},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, web_error::host_name_not_resolved},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, web_error::timeout},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, web_error::server_unreachable},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, web_error::connection_reset},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, web_error::operation_canceled},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, web_error::certificate_is_invalid},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, web_error::operation_canceled},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, web_error::disconnected},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE, web_error::operation_canceled},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI, web_error::operation_canceled},
      {WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT, web_error::cannot_connect},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_TOO_MANY_REDIRECTS, web_error::redirect_failed},
      {SOUP_SESSION_ERROR, SOUP_SESSION_ERROR_PARSING, web_error::error_http_invalid_server_response},
      {g_quark_from_static_string("some-other-domain"), 1, web_error::unknown},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(web_error_status(g_quark_to_string(r.domain), r.code), r.status)
        << g_quark_to_string(r.domain) << " " << r.code;
  }
}

TEST(web_errors, tls_flags_pick_the_certificate_status) {
  EXPECT_EQ(tls_error_status(G_TLS_CERTIFICATE_EXPIRED), web_error::certificate_expired);
  EXPECT_EQ(tls_error_status(G_TLS_CERTIFICATE_BAD_IDENTITY | G_TLS_CERTIFICATE_EXPIRED),
            web_error::certificate_common_name_incorrect);
  EXPECT_EQ(tls_error_status(G_TLS_CERTIFICATE_REVOKED), web_error::certificate_revoked);
  EXPECT_EQ(tls_error_status(G_TLS_CERTIFICATE_UNKNOWN_CA), web_error::certificate_is_invalid);
}

}  // namespace
}  // namespace norvel::shell::gtk::detail
