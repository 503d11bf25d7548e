#include <algorithm>

#include <libsoup/soup.h>

#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {

namespace {

// The one request of a probe, as its callbacks see it.
struct probe_state {
  bool done = false;
  bool answered = false;
};

void on_sent(GObject* session, GAsyncResult* result, gpointer data) {
  auto* state = static_cast<probe_state*>(data);
  GError* error = nullptr;
  // The stream comes once the status line and the header fields have arrived: an answer.
  object_ptr<GInputStream> body(soup_session_send_finish(SOUP_SESSION(session), result, &error));
  error_ptr failed(error);
  state->answered = body != nullptr;
  if (body) (void)g_input_stream_close(body.get(), nullptr, nullptr);
  state->done = true;
}

gboolean on_deadline(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

// Makes `context` the calling thread's default while it lives: the session made meanwhile does
// its I/O there.
class thread_default {
 public:
  explicit thread_default(GMainContext* context) : context_(context) { g_main_context_push_thread_default(context_); }
  ~thread_default() { g_main_context_pop_thread_default(context_); }
  thread_default(const thread_default&) = delete;
  thread_default& operator=(const thread_default&) = delete;

 private:
  GMainContext* context_;
};

}  // namespace

bool soup_probe::answers(const url::url& address, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  gmain_context_ptr context(g_main_context_new());
  probe_state state;
  {
    thread_default in(context.get());
    object_ptr<SoupMessage> message(soup_message_new(SOUP_METHOD_HEAD, address.href().c_str()));
    if (!message) return false;  // not an address libsoup can ask
    // A redirect is an answer of its own, and a cache never answers for the server.
    soup_message_add_flags(message.get(), SOUP_MESSAGE_NO_REDIRECT);
    soup_message_headers_replace(soup_message_get_request_headers(message.get()), "Cache-Control", "no-cache");
    object_ptr<SoupSession> session(soup_session_new());
    object_ptr<GCancellable> cancellable(g_cancellable_new());
    source_ptr timer(g_timeout_source_new(guint(std::min<std::int64_t>(left.count(), G_MAXUINT))));
    g_source_set_callback(timer.get(), on_deadline, cancellable.get(), nullptr);
    g_source_attach(timer.get(), context.get());
    soup_session_send_async(session.get(), message.get(), G_PRIORITY_DEFAULT, cancellable.get(), on_sent, &state);
    while (!state.done) g_main_context_iteration(context.get(), TRUE);
    g_source_destroy(timer.get());
    soup_session_abort(session.get());
  }
  return state.answered;
}

}  // namespace norvel::shell::gtk::services
