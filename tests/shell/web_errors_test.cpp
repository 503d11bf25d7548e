// The mapping of failed WebKitGTK loads onto web error statuses.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include "web_errors.hpp"
#include "norvel/shell/window.hpp"

namespace norvel::shell::gtk::detail {
namespace {

TEST(web_errors, maps_the_errors_seen_on_this_platform) {
  struct row {
    GQuark domain;
    int code;
    int status;
  };
  const row rows[] = {
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_REFUSED, web_error::cannot_connect},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_NOT_FOUND, web_error::host_name_not_resolved},
      {G_RESOLVER_ERROR, G_RESOLVER_ERROR_TEMPORARY_FAILURE, web_error::host_name_not_resolved},
      {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, web_error::timeout},
      {G_IO_ERROR, G_IO_ERROR_HOST_UNREACHABLE, web_error::server_unreachable},
      {G_IO_ERROR, G_IO_ERROR_CONNECTION_CLOSED, web_error::connection_reset},
      {G_IO_ERROR, G_IO_ERROR_CANCELLED, web_error::operation_canceled},
      {G_TLS_ERROR, G_TLS_ERROR_BAD_CERTIFICATE, web_error::certificate_is_invalid},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED, web_error::operation_canceled},
      {WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_TRANSPORT, web_error::connection_aborted},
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
