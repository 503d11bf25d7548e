// Desktop notifications through the session bus's org.freedesktop.Notifications, called with
// GDBus directly: a Notify call with the default action, and the ActionInvoked and
// NotificationClosed signals matched back to the notification's click.
#include <gio/gio.h>

#include <map>
#include <mutex>
#include <set>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {

namespace {

constexpr const char* bus_name = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface_name = "org.freedesktop.Notifications";
constexpr const char* default_action = "default";
// Bounds how long the blocking Notify call in show may wait for the server; it is not how long the
// notification stays visible.
constexpr int notify_timeout_ms = 5000;
// Passed as the expire timeout, so the server picks how long the notification is shown.
constexpr gint32 server_default_expiry = -1;
// A replaces id of zero asks the server for a new notification rather than updating an existing
// one.
constexpr guint32 no_replacement = 0;
// Clicks kept for notifications the server has not reported closed; the oldest go first.
constexpr std::size_t max_kept_clicks = 64;
// Activations whose Notify answer had not been handled yet when they arrived.
constexpr std::size_t max_early_activations = 16;

}  // namespace

// Held by a shared_ptr so that each signal subscription can carry a weak_ptr to it: a signal
// delivered after the notifier is gone finds nothing to lock and is ignored.
struct dbus_notifier::impl {
  std::string app_name;
  std::string desktop_entry;

  std::mutex m;
  object_ptr<GDBusConnection> bus;
  guint action_subscription = 0;
  guint closed_subscription = 0;
  // Keyed by the id the server returned from Notify; an entry is removed when it is clicked, when
  // the server reports it closed, or when the map is full.
  std::map<guint32, std::function<void()>> clicks;
  // Ids whose default action arrived before show had stored a click for them; show consumes such
  // an id and runs the click at once.
  std::set<guint32> early;

  ~impl() { unsubscribe(); }

  // Caller holds `m`.
  void unsubscribe() {
    // With no connection there were no subscriptions either, so there is nothing to undo.
    if (!bus) return;
    if (action_subscription) g_dbus_connection_signal_unsubscribe(bus.get(), action_subscription);
    if (closed_subscription) g_dbus_connection_signal_unsubscribe(bus.get(), closed_subscription);
    action_subscription = closed_subscription = 0;
    bus.reset();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer data) {
    // The subscription's user data is a heap weak_ptr; locking it keeps the impl alive for the
    // rest of the handler.
    auto self = static_cast<std::weak_ptr<impl>*>(data)->lock();
    if (!self) return;
    if (g_strcmp0(signal, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      // Only the default action counts as a click; other action keys are ignored.
      if (g_strcmp0(action, default_action) == 0) self->activate(id);
    } else if (g_strcmp0(signal, "NotificationClosed") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      // A closed notification can no longer be clicked, so its stored click and any early
      // activation are dropped.
      std::lock_guard lk(self->m);
      self->clicks.erase(id);
      self->early.erase(id);
    }
  }

  // Runs and forgets the click stored for `id`, or records the id as early when no click is stored
  // yet.
  void activate(guint32 id) {
    std::function<void()> click;
    {
      std::lock_guard lk(m);
      auto it = clicks.find(id);
      if (it == clicks.end()) {
        // Possibly ours with its Notify answer still on the way; the set stays small.
        if (early.size() >= max_early_activations) early.erase(early.begin());
        early.insert(id);
        return;
      }
      // The click is moved out and run after the lock is released, so a click that calls show
      // again does not try to lock `m` a second time.
      click = std::move(it->second);
      clicks.erase(it);
    }
    if (click) click();
  }

  static void free_weak(gpointer data) { delete static_cast<std::weak_ptr<impl>*>(data); }

  // Caller holds `m`. The signals are delivered on the default main context when the calling
  // thread has no thread-default context of its own.
  result<GDBusConnection*> connection(const std::shared_ptr<impl>& self) {
    // A connection the bus has closed is dropped along with its subscriptions, so the code below
    // connects and subscribes afresh.
    if (bus && g_dbus_connection_is_closed(bus.get())) unsubscribe();
    if (bus) return bus.get();
    GError* raw = nullptr;
    object_ptr<GDBusConnection> got(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    error_ptr err(raw);
    if (!got) return fail(errc::not_supported, "no session bus: " + message_of(err.get()));
    // Losing the bus must not end the application.
    g_dbus_connection_set_exit_on_close(got.get(), FALSE);
    // Both subscriptions match the sender, interface, member and path of the notification service,
    // and each gets its own weak_ptr, freed by free_weak when the subscription ends.
    action_subscription = g_dbus_connection_signal_subscribe(
        got.get(), bus_name, interface_name, "ActionInvoked", object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, new std::weak_ptr<impl>(self), free_weak);
    closed_subscription = g_dbus_connection_signal_subscribe(
        got.get(), bus_name, interface_name, "NotificationClosed", object_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        on_signal, new std::weak_ptr<impl>(self), free_weak);
    bus = std::move(got);
    return bus.get();
  }
};

dbus_notifier::dbus_notifier(std::string app_name, std::string desktop_entry) : impl_(std::make_shared<impl>()) {
  impl_->app_name = std::move(app_name);
  impl_->desktop_entry = std::move(desktop_entry);
}

// Unsubscribing here ends signal delivery even if a handler still holds a shared_ptr to the impl.
dbus_notifier::~dbus_notifier() {
  std::lock_guard lk(impl_->m);
  impl_->unsubscribe();
}

// Shows one notification and keeps `on_click` until its default action is invoked or the server
// closes it; fails when either text is not valid UTF-8 or the Notify call fails.
result<void> dbus_notifier::show(const std::string& title, const std::string& body, std::function<void()> on_click) {
  if (!g_utf8_validate(title.data(), gssize(title.size()), nullptr) ||
      !g_utf8_validate(body.data(), gssize(body.size()), nullptr))
    return fail(errc::invalid_argument, "a notification's texts must be UTF-8");
  object_ptr<GDBusConnection> bus;
  {
    std::lock_guard lk(impl_->m);
    auto got = impl_->connection(impl_);
    if (!got) return tl::unexpected(got.error());
    // A reference of our own lets the blocking Notify call below run without holding `m`, so
    // signal handlers are not blocked meanwhile.
    bus = ref_object(*got);
  }

  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&actions, "s", default_action);
  // Actions are passed as key and label pairs; the default action gets an empty label.
  g_variant_builder_add(&actions, "s", "");  // the default action has no button of its own
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(impl_->desktop_entry.c_str()));

  GError* raw = nullptr;
  // Blocks for up to notify_timeout_ms; the reply's single unsigned integer is the server's id for
  // the notification.
  variant_ptr reply(g_dbus_connection_call_sync(
      bus.get(), bus_name, object_path, interface_name, "Notify",
      g_variant_new("(susssasa{sv}i)", impl_->app_name.c_str(), no_replacement, impl_->desktop_entry.c_str(),
                    title.c_str(), body.c_str(), &actions, &hints, server_default_expiry),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, notify_timeout_ms, nullptr, &raw));
  error_ptr err(raw);
  if (!reply) {
    // An unknown service means no notification server is running, which is reported as not
    // supported rather than as a platform error.
    const bool missing = err && g_error_matches(err.get(), G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
    return fail(missing ? errc::not_supported : errc::platform,
                "the notification was not shown: " + message_of(err.get()));
  }
  guint32 id = 0;
  g_variant_get(reply.get(), "(u)", &id);

  bool clicked_already = false;
  {
    std::lock_guard lk(impl_->m);
    // The ActionInvoked signal may be handled before this reply, in which case activate stored the
    // id in `early`; the click then runs now instead of being kept.
    if (impl_->early.erase(id) > 0) {
      clicked_already = true;
    } else {
      // When 64 clicks are kept, the one with the lowest id is dropped to make room.
      if (impl_->clicks.size() >= max_kept_clicks) impl_->clicks.erase(impl_->clicks.begin());
      impl_->clicks[id] = std::move(on_click);
    }
  }
  // Runs outside the lock for the same reason as in activate.
  if (clicked_already && on_click) on_click();
  return {};
}

}  // namespace norvel::shell::gtk::services
