// The invoke bridge: the shell side of the web process extension's user messages.
#include <unistd.h>

#include <climits>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"
#include "protocol.hpp"

namespace norvel::shell::gtk::services {
namespace {

namespace protocol = bridge_protocol;

// A text that GVariant takes as a string: valid UTF-8 without NUL.
std::string variant_text(std::string_view text) {
  gchar_ptr valid(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
  return valid ? std::string(valid.get()) : std::string();
}

void send_reply(WebKitUserMessage* message, const char* name, const std::string& text) {
  WebKitUserMessage* reply = webkit_user_message_new(name, g_variant_new("(s)", text.c_str()));
  webkit_user_message_send_reply(message, reply);  // takes the floating reply
}

// Settles one call: from any thread, first settle wins; dropped unsettled → rejected.
class message_responder final : public shell::responder {
 public:
  message_responder(main_loop& loop, WebKitUserMessage* message, std::string command)
      : loop_(loop), message_(ref_object(message)), command_(std::move(command)) {}

  ~message_responder() override {
    settle(protocol::reply_error, "command " + command_ + " was dropped without an answer");
  }

  void resolve(nlohmann::json value) override {
    settle(protocol::reply_ok, value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void reject(std::string message) override { settle(protocol::reply_error, variant_text(message)); }

 private:
  void settle(const char* name, std::string text) {
    WebKitUserMessage* message = nullptr;
    {
      std::lock_guard lock(mutex_);
      message = message_.release();
    }
    if (!message) return;
    // A reply from the main thread goes out at once; from elsewhere it is posted there. The
    // closure alone owns the message, so that it is released on the main thread; once the loop
    // has ended nothing answers any more and the message is left to the process's end.
    (void)loop_.run_or_post([message, name, text = std::move(text)] {
      const object_ptr<WebKitUserMessage> owned(message);
      send_reply(owned.get(), name, text);
    });
  }

  main_loop& loop_;
  std::mutex mutex_;
  object_ptr<WebKitUserMessage> message_;  // until settled
  std::string command_;
};

// The calling frame's page: its address when that has the engine's origin for the frame, else
// that origin followed by "/" (an about:srcdoc or about:blank frame inherits its creator's
// origin); nullopt for an opaque origin.
std::optional<url::url> calling_page(std::string_view address, std::string_view origin) {
  if (origin.empty() || origin == "null") return std::nullopt;
  auto from_origin = url::parse(std::string(origin) + "/");
  if (!from_origin || from_origin->origin().is_opaque()) return std::nullopt;
  auto from_address = url::parse(std::string(address));
  if (from_address && url::same_origin(from_address->origin(), from_origin->origin())) return *from_address;
  return *from_origin;
}

// True when `inner` is `outer` or lies below it, component by component ("/b/build-app2" does not
// lie inside "/b/build-app").
bool lies_inside(const std::filesystem::path& inner, const std::filesystem::path& outer) {
  const auto in = inner.lexically_normal(), out = outer.lexically_normal();
  auto o = out.begin(), i = in.begin();
  for (; o != out.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == out.end()) break;  // a trailing separator
    if (i == in.end() || *i != *o) return false;
  }
  return true;
}

// The folder of the running executable, resolved by the kernel (no links); empty when unreadable.
std::filesystem::path executable_dir() {
  char buffer[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buffer, static_cast<std::size_t>(n))).parent_path();
}

}  // namespace

struct invoke_bridge::impl {
  explicit impl(main_loop& l) : loop(l) {}

  main_loop& loop;  // where replies are sent
  std::mutex mutex;
  std::function<void(call)> on_call;  // empty once the bridge is gone

  static gboolean on_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
    auto& self = **static_cast<std::shared_ptr<impl>*>(data);
    if (std::string_view(webkit_user_message_get_name(message)) != protocol::invoke_message) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(protocol::invoke_signature))) {
      send_reply(message, protocol::reply_error, "malformed call");
      return TRUE;
    }
    GVariant* raw_name = nullptr;
    const char* args = nullptr;
    const char* address = nullptr;
    const char* origin = nullptr;
    guint64 frame = 0;
    g_variant_get(params, "(@ay&s&s&st)", &raw_name, &args, &address, &origin, &frame);
    (void)frame;
    const variant_ptr name_bytes(raw_name);
    gsize name_size = 0;
    const auto* name_data = static_cast<const char*>(g_variant_get_fixed_array(raw_name, &name_size, 1));
    // The whole name, a NUL in it included: only the exact names are commands.
    const std::string_view name(name_data ? name_data : "", name_data ? name_size : 0);
    if (name.size() > protocol::max_command_bytes) {
      send_reply(message, protocol::reply_error, "the command name is too long");
      return TRUE;
    }
    std::function<void(call)> handler;
    {
      std::lock_guard lock(self.mutex);
      handler = self.on_call;
    }
    if (!handler) {
      send_reply(message, protocol::reply_error, "the shell is shutting down");
      return TRUE;
    }
    call c;
    c.view = view;
    c.command = std::string(name);
    c.page = calling_page(address, origin);
    // The arguments stay in the message: the caller is judged before anything of them is read
    // or copied.
    c.args = args;
    c.reply = std::make_shared<message_responder>(self.loop, message, c.command);
    handler(std::move(c));
    return TRUE;
  }
};

invoke_bridge::invoke_bridge(std::shared_ptr<impl> p) : impl_(std::move(p)) {}

invoke_bridge::~invoke_bridge() {
  std::lock_guard lock(impl_->mutex);
  impl_->on_call = nullptr;
}

std::vector<std::filesystem::path> invoke_bridge::extension_dirs(const std::filesystem::path& exe_dir,
                                                                 const std::filesystem::path& build_tree,
                                                                 const std::filesystem::path& build_output) {
  std::vector<std::filesystem::path> dirs;
  if (exe_dir.empty()) return dirs;
  dirs.push_back(exe_dir / "web-extension");
  dirs.push_back(exe_dir.parent_path() / "lib" / "norvel" / "web-extension");
  if (!build_tree.empty() && !build_output.empty() && lies_inside(exe_dir, build_tree)) dirs.push_back(build_output);
  return dirs;
}

result<std::filesystem::path> invoke_bridge::extension_dir() {
  const auto exe = executable_dir();
  if (exe.empty()) return fail(errc::not_found, "the executable's own folder cannot be read (/proc/self/exe)");
  std::filesystem::path build_tree, build_output;
#if defined(NORVEL_BUILD_TREE) && defined(NORVEL_WEB_EXTENSION_DIR)
  std::error_code canonical_ec;
  build_tree = std::filesystem::weakly_canonical(NORVEL_BUILD_TREE, canonical_ec);
  if (canonical_ec) build_tree.clear();
  build_output = NORVEL_WEB_EXTENSION_DIR;
#endif
  std::string looked_in;
  for (const auto& dir : extension_dirs(exe, build_tree, build_output)) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / protocol::module_name, ec)) return dir;
    looked_in += looked_in.empty() ? "" : ", ";
    looked_in += dir.string();
  }
  return fail(errc::not_found, std::string("the web process extension ") + protocol::module_name +
                                   " is missing (looked in " + looked_in +
                                   "); without it no page can reach the application: install Norvel again");
}

result<std::unique_ptr<invoke_bridge>> invoke_bridge::create(main_loop& loop, WebKitWebContext* context,
                                                             std::function<void(call)> on_call) {
  auto dir = extension_dir();
  if (!dir) return tl::unexpected(std::move(dir.error()));
  webkit_web_context_set_web_extensions_directory(context, dir->c_str());
  auto p = std::make_shared<impl>(loop);
  p->on_call = std::move(on_call);
  return std::unique_ptr<invoke_bridge>(new invoke_bridge(std::move(p)));
}

void invoke_bridge::attach(WebKitWebView* view) {
  // The view keeps the handler's state alive as long as it lives.
  auto* hold = new std::shared_ptr<impl>(impl_);
  g_signal_connect_data(
      view, "user-message-received", G_CALLBACK(impl::on_message), hold,
      [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<impl>*>(data); }, GConnectFlags(0));
}

void invoke_bridge::run_script(WebKitWebView* view, std::string_view script) {
  const std::string text = variant_text(script);
  webkit_web_view_send_message_to_page(
      view, webkit_user_message_new(protocol::run_script_message, g_variant_new("(s)", text.c_str())), nullptr, nullptr,
      nullptr);  // takes the floating message
}

}  // namespace norvel::shell::gtk::services
