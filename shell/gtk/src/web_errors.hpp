// Maps the errors of a failed WebKitGTK load (GLib, libsoup, WebKit error domains) onto the
// web error statuses of the navigation-completed watch. Pure; any thread.
#pragma once

#include <string_view>

namespace norvel::shell::gtk::detail {

// `domain` is the GError domain's quark text ("g-io-error-quark", "WebKitNetworkError", ...).
int web_error_status(std::string_view domain, int code);

// The status of a TLS failure from the certificate's GTlsCertificateFlags.
int tls_error_status(unsigned flags);

}  // namespace norvel::shell::gtk::detail
