// The messages between the shell and its web process extension: names, shapes and bounds. Pure
// data, shared by both sides; any thread.
#pragma once

#include <cstddef>

namespace norvel::shell::gtk::bridge_protocol {

// Page → shell, sent by the extension with webkit_web_page_send_message_to_view, so the engine
// names the calling web view. Parameters "(ayssst)": the command name (its UTF-8 bytes, a NUL
// included), the arguments as JSON text, the calling frame's address and its origin as the engine
// serialises it ("null" when opaque), and the frame's id. The reply is a message named `reply_ok` carrying "(s)" with the answer as
// JSON text, or `reply_error` carrying "(s)" with the message.
inline constexpr const char* invoke_message = "norvel.invoke";
inline constexpr const char* invoke_signature = "(ayssst)";
inline constexpr const char* reply_ok = "norvel.ok";
inline constexpr const char* reply_error = "norvel.error";

// Shell → page, sent with webkit_web_view_send_message_to_page. Parameters "(s)": a script the
// extension runs in the main frame's current document, in the page's own script world. Nothing
// is answered; an exception the script throws is dropped. The shell's process thus never runs a
// script engine of its own to evaluate a script or its result.
inline constexpr const char* run_script_message = "norvel.run-script";

// Page → shell, sent with webkit_web_page_send_message_to_view around every call of the main
// frame's own `window.open`: "(b)", true before the call, false after it. The new-window requests
// in between are the top page's own; no frame of another origin can reach that function. Nothing
// is answered.
inline constexpr const char* window_request_message = "norvel.window-request";
inline constexpr const char* window_request_signature = "(b)";

// Arguments larger than this are refused by the extension before they leave the page, and again
// by the shell. The application's commands need a few hundred bytes.
inline constexpr std::size_t max_args_bytes = std::size_t{1} << 20;
// Command names longer than this are refused unread.
inline constexpr std::size_t max_command_bytes = 256;

// The file name stem of the extension module; the shell loads the folder holding it.
inline constexpr const char* module_name = "libnorvel-web-extension.so";

}  // namespace norvel::shell::gtk::bridge_protocol
