// The single-instance guard: a well-known name on the D-Bus session bus of the user's login
// session, and a HandOver method on the process that owns it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <thread>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/detail/single_instance.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {
namespace {

constexpr const char* bus_service = "org.freedesktop.DBus";
constexpr const char* bus_path = "/org/freedesktop/DBus";
constexpr const char* bus_interface = "org.freedesktop.DBus";
// A bus name longer than this falls back to a fixed prefix plus a hash in instance_bus_name.
constexpr std::size_t max_bus_name = 255;
// How long a second start waits in all for the running instance's answer.
constexpr auto hand_over_wait = std::chrono::seconds(2);
// How long the running instance waits for the bus to name a caller's user.
constexpr int peer_lookup_timeout_ms = 1000;
// Between two attempts while the name changes hands.
constexpr auto retry_pause = std::chrono::milliseconds(10);

// The single interface published by the guard: one method taking the encoded hand-over message as
// a byte array and returning nothing.
constexpr const char* introspection_xml =
    "<node>"
    "  <interface name='app.norvel.SingleInstance'>"
    "    <method name='HandOver'><arg type='ay' name='message' direction='in'/></method>"
    "  </interface>"
    "</node>";

}  // namespace

namespace detail {
namespace {

// Appends `v` as four bytes, most significant first; get_u32 reads the same order back.
void put_u32(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

std::uint32_t get_u32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

// Turns a deadline into a D-Bus timeout; a deadline already passed gives 1 rather than zero or a
// negative value, so each call still gets the shortest positive timeout.
int millis_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 1 : static_cast<int>(left.count());
}

// Characters allowed inside an element of a bus name; every other character of the identifier
// becomes an underscore.
bool is_name_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Hashes the whole identifier to 64 bits and prints it as exactly 16 lowercase hex digits, so the
// fallback name always has the same length.
std::string fnv1a_hex(const std::string& text) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// A synchronous call to the bus itself; null on failure, with `error` set.
variant_ptr call_bus(GDBusConnection* bus, const char* method, GVariant* params, const char* reply_type, int timeout_ms,
                     error_ptr& error) {
  GError* e = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, bus_service, bus_path, bus_interface, method, params,
                                            G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, timeout_ms,
                                            nullptr, &e);
  error.reset(e);
  return variant_ptr(r);
}

// The user id under which the connection `name` (unique or well-known) runs.
std::optional<uid_t> owner_uid(GDBusConnection* bus, const std::string& name, int timeout_ms) {
  error_ptr error;
  auto r = call_bus(bus, "GetConnectionUnixUser", g_variant_new("(s)", name.c_str()), "(u)", timeout_ms, error);
  if (!r) return std::nullopt;
  guint32 uid = 0;
  g_variant_get(r.get(), "(u)", &uid);
  return static_cast<uid_t>(uid);
}

// True when the error says nobody owns the name, which send_hand_over reports as no listener
// rather than as no answer.
bool owner_gone(const GError* e) {
  return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
         g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
}

}  // namespace

// Builds a well-formed bus name from any identifier: each dot-separated element keeps only
// letters, digits, underscore and hyphen, gets a leading underscore when it is empty or starts
// with a digit, and a single element gets ".instance" appended. For example "com.3d.my app"
// becomes "com._3d.my_app", "a..b" becomes "a._.b", and "tool" becomes "tool.instance".
std::string instance_bus_name(const std::string& identifier) {
  std::string name;
  std::size_t elements = 0;
  std::size_t begin = 0;
  for (;;) {
    const std::size_t dot = identifier.find('.', begin);
    std::string element = identifier.substr(begin, dot == std::string::npos ? std::string::npos : dot - begin);
    for (char& c : element)
      if (!is_name_char(static_cast<unsigned char>(c))) c = '_';
    if (element.empty() || (element[0] >= '0' && element[0] <= '9')) element.insert(element.begin(), '_');
    if (elements++ > 0) name += '.';
    name += element;
    if (dot == std::string::npos) break;
    begin = dot + 1;
  }
  if (elements < 2) name += ".instance";
  // The hash is taken of the original identifier, so two long identifiers that clean up to the
  // same text still get different names.
  if (name.size() > max_bus_name) name = "app.norvel.instance.h" + fnv1a_hex(identifier);
  return name;
}

// Turns a bus name into an object path by making each dot a slash and each hyphen an underscore,
// since object path elements allow neither; "com.my-app.x" gives "/com/my_app/x".
std::string instance_object_path(const std::string& bus_name) {
  std::string path = "/" + bus_name;
  for (char& c : path) {
    if (c == '.') c = '/';
    else if (c == '-') c = '_';
  }
  return path;
}

// Encodes a length-prefixed payload: a count of texts (the working directory plus each argument),
// then each text as a four-byte length and its bytes. For cwd "/h" and args {"x"} the payload is
// 4+4+2+4+1 = 15 bytes, and the message is the four bytes of 15 followed by it, 19 bytes in all.
std::string encode_hand_over(const hand_over& h) {
  std::string payload;
  put_u32(payload, static_cast<std::uint32_t>(h.args.size() + 1));
  put_u32(payload, static_cast<std::uint32_t>(h.cwd.size()));
  payload += h.cwd;
  for (const auto& a : h.args) {
    put_u32(payload, static_cast<std::uint32_t>(a.size()));
    payload += a;
  }
  std::string message;
  put_u32(message, static_cast<std::uint32_t>(payload.size()));
  return message + payload;
}

// Decodes a payload written by encode_hand_over; it fails on a zero count, on a length running
// past the end and on trailing bytes, so only an exactly consumed payload is accepted.
std::optional<hand_over> decode_hand_over(const std::string& payload) {
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  std::size_t left = payload.size();
  auto take_u32 = [&](std::uint32_t& v) {
    if (left < 4) return false;
    v = get_u32(p);
    p += 4;
    left -= 4;
    return true;
  };
  std::uint32_t count = 0;
  // Every text needs at least its four-byte length, so a count above left / 4 cannot fit; checking
  // this first also bounds the reserve below.
  if (!take_u32(count) || count == 0 || count > left / 4) return std::nullopt;
  std::vector<std::string> texts;
  texts.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!take_u32(len) || len > left) return std::nullopt;
    texts.emplace_back(reinterpret_cast<const char*>(p), len);
    p += len;
    left -= len;
  }
  if (left != 0) return std::nullopt;
  hand_over h;
  h.cwd = std::move(texts.front());
  // The first text is always the working directory; a count of one gives no arguments.
  h.args.assign(std::make_move_iterator(texts.begin() + 1), std::make_move_iterator(texts.end()));
  return h;
}

// Accepts a message only when its four-byte prefix equals the length of the rest and that rest is
// at most max_hand_over_bytes.
std::optional<hand_over> decode_hand_over_message(const std::string& message) {
  constexpr std::size_t prefix = 4;
  if (message.size() < prefix || message.size() - prefix > max_hand_over_bytes) return std::nullopt;
  if (get_u32(reinterpret_cast<const unsigned char*>(message.data())) != message.size() - prefix) return std::nullopt;
  return decode_hand_over(message.substr(prefix));
}

// Sends the hand-over to the current owner of `bus_name` and classifies the outcome; every call
// shares the one deadline, so the whole exchange ends by it.
send_outcome send_hand_over(GDBusConnection* bus, const std::string& bus_name, const hand_over& h,
                            std::chrono::steady_clock::time_point deadline) {
  // The unique name of the owner never passes to another connection, so the process whose user is
  // checked here is the one that receives the call.
  error_ptr error;
  auto owner_reply = call_bus(bus, "GetNameOwner", g_variant_new("(s)", bus_name.c_str()), "(s)",
                              millis_until(deadline), error);
  if (!owner_reply) return owner_gone(error.get()) ? send_outcome::no_listener : send_outcome::no_answer;
  const gchar* owner_name = nullptr;
  g_variant_get(owner_reply.get(), "(&s)", &owner_name);
  const std::string owner = owner_name;

  // If the owner disappears between the two lookups, the failed user lookup is reported as no
  // listener, so the caller tries to own the name again.
  auto uid = owner_uid(bus, owner, millis_until(deadline));
  if (!uid) return send_outcome::no_listener;
  // An owner of another user must not learn our arguments.
  if (*uid != ::getuid()) return send_outcome::foreign_listener;

  const std::string message = encode_hand_over(h);
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, message.data(), message.size(), 1);
  GError* e = nullptr;
  // The call goes to the owner's unique name rather than the well-known one, so it reaches the
  // connection whose user was just checked; NO_AUTO_START keeps the bus from starting a service to
  // answer it.
  variant_ptr reply(g_dbus_connection_call_sync(bus, owner.c_str(), instance_object_path(bus_name).c_str(),
                                                instance_interface, hand_over_method, g_variant_new("(@ay)", bytes),
                                                G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                                millis_until(deadline), nullptr, &e));
  error.reset(e);
  // An empty reply means the running instance decoded the message and accepted it.
  if (reply) return send_outcome::acknowledged;
  return owner_gone(error.get()) ? send_outcome::no_listener : send_outcome::no_answer;
}

}  // namespace detail

namespace {

// The session bus of this login session, on a connection of our own: the shared one would end
// the process when the bus goes away.
result<object_ptr<GDBusConnection>> connect_session_bus() {
  // The bus address is resolved first so that a new, private connection can be opened to it
  // instead of sharing the process-wide one.
  GError* e = nullptr;
  gchar_ptr address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e));
  if (!address) {
    error_ptr error(e);
    return fail(errc::platform, message_of(error.get()));
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  if (!c) {
    error_ptr error(e);
    return fail(errc::platform, message_of(error.get()));
  }
  // Losing this connection must not end the process.
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return object_ptr<GDBusConnection>(c);
}

}  // namespace

// Owns the guard's private bus connection, its registered object, and a thread running a main loop
// on its own context, which serves HandOver calls.
struct single_instance::impl {
  explicit impl(main_loop& loop) : main(loop) {}

  main_loop& main;  // where hand-overs are delivered
  object_ptr<GDBusConnection> bus;
  callback on_second_instance;
  // The guard's own context, made the thread default while the object is registered and on the
  // guard's thread, so method calls are dispatched there.
  gmain_context_ptr context{g_main_context_new()};
  gmain_loop_ptr loop{g_main_loop_new(context.get(), FALSE)};
  guint registration = 0;
  std::thread thread;

  // Teardown order matters: the loop thread is stopped and joined before the object is
  // unregistered and the connection closed, so no method call is served meanwhile.
  ~impl() {
    if (thread.joinable()) {
      // Quit from inside the loop, so that a loop that has not started yet still ends.
      attach_idle(
          context.get(), G_PRIORITY_DEFAULT_IDLE,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop.get());
      thread.join();
    }
    // A registration id of zero means registration failed or never happened.
    if (registration != 0) g_dbus_connection_unregister_object(bus.get(), registration);
    // Closing the connection gives the name up.
    if (bus) g_dbus_connection_close_sync(bus.get(), nullptr, nullptr);
  }

  // Registers the guard's object; its calls are served on the guard's own thread, so a second
  // start is answered even while the main thread is busy.
  result<void> register_object(const std::string& path) {
    GError* e = nullptr;
    owner<GDBusNodeInfo, g_dbus_node_info_unref> node(g_dbus_node_info_new_for_xml(introspection_xml, &e));
    if (!node) {
      error_ptr error(e);
      return fail(errc::platform, message_of(error.get()));
    }
    static const GDBusInterfaceVTable vtable = {&impl::on_method_call, nullptr, nullptr, {}};
    // Registration captures the calling thread's default context as the one that dispatches method
    // calls, so the guard's context is pushed around it.
    g_main_context_push_thread_default(context.get());
    registration = g_dbus_connection_register_object(bus.get(), path.c_str(), node->interfaces[0], &vtable, this,
                                                     nullptr, &e);
    g_main_context_pop_thread_default(context.get());
    if (registration == 0) {
      error_ptr error(e);
      return fail(errc::platform, "cannot register the single-instance object: " + message_of(error.get()));
    }
    return {};
  }

  // Must be called only after register_object succeeded; the thread runs until the quit posted by
  // the destructor.
  void start() {
    thread = std::thread([this] {
      g_main_context_push_thread_default(context.get());
      g_main_loop_run(loop.get());
      g_main_context_pop_thread_default(context.get());
    });
  }

  // On the guard's thread. Only a caller of our own user is heard.
  static void on_method_call(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                             const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                             gpointer self) {
    // The bus's method dispatch has already checked the call's arguments against the introspection
    // data, so child 0 below is a byte array.
    auto* me = static_cast<impl*>(self);
    if (g_strcmp0(method, detail::hand_over_method) != 0 || !sender) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "unknown method");
      return;
    }
    // The caller's user is asked of the bus with a short timeout, and the guard's thread blocks
    // meanwhile.
    auto uid = detail::owner_uid(connection, sender, peer_lookup_timeout_ms);
    if (!uid || *uid != ::getuid()) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED,
                                            "hand-overs are taken from the same user only");
      return;
    }
    variant_ptr bytes(g_variant_get_child_value(params, 0));
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_variant_get_fixed_array(bytes.get(), &size, 1));
    auto h = detail::decode_hand_over_message(std::string(data ? data : "", data ? size : 0));
    if (!h) {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                            "malformed hand-over");
      return;
    }
    // The second start is answered before the callback is posted, so its wait does not depend on
    // the main thread.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (me->on_second_instance) {
      (void)me->main.post(
          [cb = me->on_second_instance, h = std::move(*h)]() mutable { cb(std::move(h.args), std::move(h.cwd)); });
    }
  }
};

// `primary` true with a null impl means running unguarded; false means another instance took the
// hand-over and this one should not continue as the main instance.
single_instance::single_instance(bool primary, std::unique_ptr<impl> p) : primary_(primary), impl_(std::move(p)) {}
single_instance::~single_instance() = default;

result<std::unique_ptr<single_instance>> single_instance::acquire(const std::string& identifier,
                                                                  const std::vector<std::string>& args,
                                                                  const std::string& cwd, main_loop& loop,
                                                                  callback on_second_instance) {
  if (identifier.empty()) return fail(errc::invalid_argument, "the single-instance guard needs an identifier");
  // Running unguarded prints why to stderr and reports this process as primary, so the application
  // still starts.
  auto unguarded = [](const std::string& why) {
    std::fprintf(stderr, "single-instance guard: %s; running unguarded\n", why.c_str());
    return std::unique_ptr<single_instance>(new single_instance(true, nullptr));
  };

  auto bus = connect_session_bus();
  if (!bus) return unguarded("no D-Bus session bus (" + bus.error().message + ")");

  const std::string name = detail::instance_bus_name(identifier);
  auto p = std::make_unique<impl>(loop);
  p->bus = std::move(*bus);
  p->on_second_instance = std::move(on_second_instance);
  // The object exists before the name is owned, so no call finds the owner without it.
  if (auto r = p->register_object(detail::instance_object_path(name)); !r) return tl::unexpected(r.error());

  // One deadline covers all attempts: every bus call and the retries below use what is left of the
  // two seconds.
  const auto deadline = std::chrono::steady_clock::now() + hand_over_wait;
  for (;;) {
    // Owning a name is atomic on the bus: of simultaneous first starts exactly one succeeds.
    error_ptr error;
    auto reply = detail::call_bus(p->bus.get(), "RequestName",
                                  g_variant_new("(su)", name.c_str(), guint32{G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE}),
                                  "(u)", detail::millis_until(deadline), error);
    if (!reply) return unguarded("cannot own " + name + " on the session bus (" + message_of(error.get()) + ")");
    guint32 outcome = 0;
    g_variant_get(reply.get(), "(u)", &outcome);
    constexpr guint32 primary_owner = 1, already_owner = 4;
    if (outcome == primary_owner || outcome == already_owner) {
      // The guard's thread starts only once the name is owned; a failed acquire never starts it.
      p->start();
      return std::unique_ptr<single_instance>(new single_instance(true, std::move(p)));
    }

    switch (detail::send_hand_over(p->bus.get(), name, detail::hand_over{args, cwd}, deadline)) {
      // A hand-over that was sent but not answered in time still makes this process the second
      // start, since an owner of our user exists.
      case detail::send_outcome::acknowledged:
      case detail::send_outcome::no_answer:
        return std::unique_ptr<single_instance>(new single_instance(false, nullptr));
      case detail::send_outcome::foreign_listener:
        // Another user's process holds our name: hand nothing over.
        return unguarded(name + " belongs to another user");
      case detail::send_outcome::no_listener:
        // The running instance is just ending: try to own the name again until the deadline.
        if (std::chrono::steady_clock::now() >= deadline)
          return std::unique_ptr<single_instance>(new single_instance(false, nullptr));
        std::this_thread::sleep_for(retry_pause);
        // After a short pause the loop asks for the name again; the deadline also bounds the next
        // RequestName through millis_until.
        break;
    }
  }
}

}  // namespace norvel::shell::gtk::services
