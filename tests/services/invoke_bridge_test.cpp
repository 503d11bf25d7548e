/*
 * Drives services::invoke_bridge through a real web view: each test loads a page from one of two
 * pages_server origins and runs script through webkit_harness. The fixture's callback records
 * every call in `calls` before answering. Unless a test sets `handler`, it rejects calls without a
 * page or from another origin than A, and otherwise resolves with the command and its parsed
 * arguments, so the expected JSON echoes what the page sent. The tests cover origin checks for
 * frames, replaced and sandboxed documents, argument limits, replies settled later or from other
 * threads, and tamper resistance of window.__norvelShell.
 */
#include <gtest/gtest.h>

#include <libsoup/soup.h>

#include <filesystem>
#include <thread>

#include "common/temp_dir.hpp"
#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"
#include "webkit_harness.hpp"

namespace services = norvel::shell::gtk::services;
using nlohmann::json;
using norvel::shell::gtk::object_ptr;

namespace {

// Calls the invoke function in the top document and reports {ok, value} or {ok, error}.
std::string invoke_js(const std::string& call) {
  // harness->run takes a function body where await and return are allowed, as the other scripts
  // show; a rejection with an Error whose message is "it failed" becomes {ok: false, error: "it
  // failed"}.
  return "try { return {ok: true, value: await " + call +
         "}; } catch (e) { return {ok: false, error: String(e && e.message)}; }";
}

// Two local servers: the page origin A and another origin B whose page is framed by A's page.
class bridge_test : public ::testing::Test {
 protected:
  // Origin B is started first because A's framed.html embeds B's href in its content.
  void SetUp() override {
    auto frame_assets = std::make_shared<norvel::test::map_assets>(std::map<std::string, norvel::shell::asset>{
        {"/frame.html",
         {"text/html; charset=utf-8", R"(<!doctype html><script>
           window.__norvelShell.invoke("from_frame", {n: 2}).then(
             (v) => parent.postMessage({ok: true, value: v}, "*"),
             (e) => parent.postMessage({ok: false, error: e.message}, "*"));
         </script>)"}}});
    auto b = services::pages_server::start(frame_assets);
    ASSERT_TRUE(b) << b.error().message;
    other = std::move(*b);

    auto page_assets = std::make_shared<norvel::test::map_assets>(std::map<std::string, norvel::shell::asset>{
        {"/page.html", {"text/html; charset=utf-8", "<!doctype html><p>page</p>"}},
        {"/strict.html",
         {"text/html; charset=utf-8",
          "<!doctype html><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
          "connect-src 'none'; script-src 'unsafe-inline'\"><p>strict</p>"}},
        {"/sandboxed.html",
         {"text/html; charset=utf-8",
          "<!doctype html><script>window.frameDone = new Promise((r) => addEventListener('message', (e) => "
          "r(e.data)));</script><iframe sandbox=\"allow-scripts\" srcdoc=\"<script>"
          "window.__norvelShell.invoke('from_sandbox').then((v) => parent.postMessage({ok: true}, '*'),"
          "(e) => parent.postMessage({ok: false, error: e.message}, '*'));</script>\"></iframe>"}},
        {"/framed.html",
         {"text/html; charset=utf-8",
          "<!doctype html><script>window.frameDone = new Promise((r) => addEventListener('message', (e) => "
          "r(e.data)));</script><iframe src=\"" +
              other->origin().href() + "frame.html?f=1\"></iframe>"}},
    });
    auto a = services::pages_server::start(page_assets);
    ASSERT_TRUE(a) << a.error().message;
    pages = std::move(*a);

    // Every call is recorded before `handler` or the default check runs, so tests can also count
    // calls that were refused.
    harness = std::make_unique<norvel::test::webkit_harness>([this](services::invoke_bridge::call c) {
      // Parsing without exceptions leaves a discarded value instead of throwing on malformed
      // arguments; the page is an empty string when the call has none.
      calls.push_back({c.command, json::parse(c.args, nullptr, false), c.page ? c.page->href() : "", c.view});
      if (handler) {
        handler(std::move(c));
        return;
      }
      // A simple origin check: only pages of origin A may call.
      if (!c.page || !norvel::url::same_origin(c.page->origin(), pages->origin().origin())) {
        // The message "command <name> refused" is what the frame tests expect to see in the page.
        c.reply->reject("command " + c.command + " refused");
        return;
      }
      c.reply->resolve({{"command", c.command}, {"args", json::parse(c.args, nullptr, false)}});
    });
  }

  struct seen {
    std::string command;
    json args;
    std::string page;
    WebKitWebView* view;
  };

  // Members are destroyed in reverse order, so the harness with its view goes before the pages and
  // other servers stop.
  std::unique_ptr<services::pages_server> other;
  std::unique_ptr<services::pages_server> pages;
  std::unique_ptr<norvel::test::webkit_harness> harness;
  std::vector<seen> calls;
  // When set, this replaces the default origin check for the rest of the test.
  std::function<void(services::invoke_bridge::call)> handler;
};

// The page address carries a query, and the recorded page must match it in full, query included.
TEST_F(bridge_test, invoke_resolves_with_the_answer_and_names_view_command_args_and_page) {
  const std::string page = pages->origin().href() + "page.html?q=1";
  ASSERT_TRUE(harness->load(page));
  auto r = harness->run(invoke_js(R"(window.__norvelShell.invoke("set_unread", {count: 3, href: "/x"}))"));
  EXPECT_EQ(r, (json{{"ok", true}, {"value", {{"command", "set_unread"}, {"args", {{"count", 3}, {"href", "/x"}}}}}}));
  // No arguments send {}; odd command names arrive unchanged.
  r = harness->run(invoke_js(R"(window.__norvelShell.invoke("a/b c?d#é"))"));
  // Invoking with no arguments gives an empty object as args, and the command name passes through
  // unchanged, slash, space, ? and # included.
  EXPECT_EQ(r, (json{{"ok", true}, {"value", {{"command", "a/b c?d#é"}, {"args", json::object()}}}}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].view, harness->view());
  EXPECT_EQ(calls[0].page, page);  // the full document address, not only its origin
  EXPECT_EQ(calls[1].command, "a/b c?d#é");
}

// An https page (as the dashboard is) calls the bridge like any other.
TEST_F(bridge_test, an_https_page_calls_the_bridge) {
  const norvel::test::temp_dir scratch("tls");
  const std::string dir = scratch.path().string(), cert = dir + "/cert.pem", key = dir + "/key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -days 1 -keyout " + key +
                          " -out " + cert;
  gint status = 0;
  // Generates a throwaway self-signed certificate with the openssl command; both a spawn failure
  // and a nonzero exit status stop the test.
  ASSERT_TRUE(g_spawn_command_line_sync(cmd.c_str(), nullptr, nullptr, &status, nullptr) && status == 0);
  GError* err = nullptr;
  const object_ptr<GTlsCertificate> tls(g_tls_certificate_new_from_files(cert.c_str(), key.c_str(), &err));
  ASSERT_NE(tls, nullptr) << err->message;
  const object_ptr<SoupServer> server(soup_server_new("tls-certificate", tls.get(), nullptr));
  soup_server_add_handler(
      server.get(), "/",
      [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer) {
        static constexpr char page[] = "<!doctype html><p>secure</p>";
        soup_server_message_set_status(msg, 200, nullptr);
        soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, page, sizeof page - 1);
      },
      nullptr, nullptr);
  const object_ptr<GInetAddress> lo(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
  // Port 0 lets the system pick a free port, which is read back from the server's first URI.
  const object_ptr<GSocketAddress> addr(g_inet_socket_address_new(lo.get(), 0));
  ASSERT_TRUE(soup_server_listen(server.get(), addr.get(), SOUP_SERVER_LISTEN_HTTPS, &err)) << err->message;
  GSList* uris = soup_server_get_uris(server.get());
  const std::string page = "https://127.0.0.1:" + std::to_string(g_uri_get_port(static_cast<GUri*>(uris->data))) + "/dash?x=1";
  g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));

  // Resolving with the caller's href makes the expected value the page address itself, query
  // included.
  handler = [](services::invoke_bridge::call c) { c.reply->resolve(c.page ? c.page->href() : "none"); };
  ASSERT_TRUE(harness->load(page));
  EXPECT_EQ(harness->run(invoke_js("window.__norvelShell.invoke('app_version')")), (json{{"ok", true}, {"value", page}}));
  soup_server_disconnect(server.get());
  std::filesystem::remove_all(dir);
}

TEST_F(bridge_test, a_cross_origin_frame_calls_with_its_own_origin) {
  ASSERT_TRUE(harness->load(pages->origin().href() + "framed.html"));
  auto r = harness->run("return await window.frameDone;");
  // B's frame fails A's origin check, and the frame posts the refusal back to its parent.
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "command from_frame refused"}}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].command, "from_frame");
  // The recorded page is the frame's own address from origin B, not its parent's.
  EXPECT_EQ(calls[0].page, other->origin().href() + "frame.html?f=1");
  // The top document of the same view still passes the check.
  r = harness->run(invoke_js(R"(window.__norvelShell.invoke("top"))"));
  EXPECT_EQ(r["ok"], true);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].page, pages->origin().href() + "framed.html");
}

// A function kept from a frame's earlier document speaks for nobody once the frame shows another
// document (here of another origin).
TEST_F(bridge_test, an_invoke_kept_from_a_replaced_document_is_refused) {
  // The kept function belongs to the iframe's first document; once the frame moves to B, calling
  // it rejects with "the calling document is gone".
  ASSERT_TRUE(harness->load(pages->origin().href() + "page.html"));
  auto r = harness->run(R"(
    const f = document.createElement("iframe");
    f.src = "/page.html";
    await new Promise((r) => { f.onload = r; document.body.append(f); });
    const kept = f.contentWindow.__norvelShell.invoke;
    const before = await kept("kept", {});
    await new Promise((r) => { f.onload = r; f.src = ")" + other->origin().href() + R"(frame.html"; });
    try { await kept("kept", {}); return {before: before.command, after: "resolved"}; }
    catch (e) { return {before: before.command, after: e.message}; })");
  EXPECT_EQ(r, (json{{"before", "kept"}, {"after", "the calling document is gone"}}));
  int kept_calls = 0;
  for (const auto& c : calls) kept_calls += c.command == "kept";
  // Only the call made before the navigation reached the callback; the later one was refused
  // before it got there.
  EXPECT_EQ(kept_calls, 1);
}

TEST_F(bridge_test, a_sandboxed_frame_has_no_page_even_with_its_parent_as_referrer) {
  ASSERT_TRUE(harness->load(pages->origin().href() + "sandboxed.html"));
  auto r = harness->run("return await window.frameDone;");
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "command from_sandbox refused"}}));
  ASSERT_EQ(calls.size(), 1u);
  // The sandboxed frame's call arrives without a page, so the default check refuses it.
  EXPECT_EQ(calls[0].page, "");  // opaque origin: no calling page
}

// The page's policy governs page requests; the bridge makes none, and hands nothing of its own to
// an object that page script can watch.
TEST_F(bridge_test, a_strict_page_policy_neither_blocks_nor_observes_the_bridge) {
  ASSERT_TRUE(harness->load(pages->origin().href() + "strict.html"));
  // Getters on Object.prototype record any of these names looked up through the prototype; reads
  // of then and toJSON are allowed, and any other name in the result means the bridge passed an
  // object of its own through lookups that page script can watch.
  auto r = harness->run(R"(
    const seen = [];
    for (const name of ["integrity", "headers", "body", "method", "key", "then", "toJSON"]) {
      Object.defineProperty(Object.prototype, name, {configurable: true, get() { seen.push(name); return undefined; }});
    }
    let blocked = false;
    try { await fetch("/page.html"); } catch (e) { blocked = true; }
    let value;
    try { value = await window.__norvelShell.invoke("ping", {n: 1}); } catch (e) { value = String(e); }
    for (const name of ["integrity", "headers", "body", "method", "key", "then", "toJSON"]) delete Object.prototype[name];
    return {blocked, value: value.command, seen: seen.filter((n) => n !== "then" && n !== "toJSON")};)");
  // The page's fetch is blocked while the bridge call still resolves.
  EXPECT_EQ(r, (json{{"blocked", true}, {"value", "ping"}, {"seen", json::array()}}));
  ASSERT_EQ(calls.size(), 1u);
}

TEST_F(bridge_test, oversized_arguments_never_leave_the_page) {
  ASSERT_TRUE(harness->load(pages->origin().href() + "page.html"));
  // 1 << 20 is 1048576 characters; the bridge rejects this in the page, before the callback.
  auto r = harness->run(invoke_js(R"(window.__norvelShell.invoke("big", {s: "x".repeat(1 << 20)}))"));
  EXPECT_EQ(r, (json{{"ok", false}, {"error", "the arguments of big are too large"}}));
  EXPECT_TRUE(calls.empty());
}

TEST_F(bridge_test, page_level_argument_errors_reject_without_a_call) {
  ASSERT_TRUE(harness->load(pages->origin().href() + "page.html"));
  // A BigInt, a cyclic object, a function and a non-string command each have to reject with a
  // non-empty message.
  const char* cases[] = {
      R"(window.__norvelShell.invoke("x", {n: 1n}))",
      R"(window.__norvelShell.invoke("x", (() => { const o = {}; o.self = o; return o; })()))",
      R"(window.__norvelShell.invoke("x", () => 1))",
      R"(window.__norvelShell.invoke(42, {}))",
  };
  for (const char* c : cases) {
    auto r = harness->run(invoke_js(c));
    EXPECT_EQ(r["ok"], false) << c;
    EXPECT_FALSE(r["error"].get<std::string>().empty()) << c;
  }
  EXPECT_TRUE(calls.empty());
}

TEST_F(bridge_test, replies_settle_later_from_other_threads_and_dropped_replies_reject) {
  ASSERT_TRUE(harness->load(pages->origin().href() + "page.html"));
  std::vector<std::thread> threads;
  handler = [&](services::invoke_bridge::call c) {
    if (c.command == "later") {
      // The reply is copied into the thread, so it settles off the main thread after the handler
      // has returned.
      threads.emplace_back([reply = c.reply] { reply->resolve("done later"); });
    } else if (c.command == "fails_later") {
      threads.emplace_back([reply = c.reply] {
        reply->reject("it failed");
        // The second settle has no effect; the page sees only the rejection.
        reply->resolve("ignored: the first settle wins");
      });
    } else if (c.command == "dropped_elsewhere") {
      // The only reference is moved into the thread and released there, so the unsettled reply is
      // dropped on another thread.
      threads.emplace_back([reply = std::move(c.reply)]() mutable { reply.reset(); });
    }
    // "dropped": the reply goes out of scope here, unsettled.
  };
  struct row {
    const char* command;
    json expected;
  } rows[] = {
      {"later", {{"ok", true}, {"value", "done later"}}},
      {"fails_later", {{"ok", false}, {"error", "it failed"}}},
      {"dropped", {{"ok", false}, {"error", "command dropped was dropped without an answer"}}},
      {"dropped_elsewhere", {{"ok", false}, {"error", "command dropped_elsewhere was dropped without an answer"}}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(harness->run(invoke_js(std::string("window.__norvelShell.invoke(\"") + r.command + "\")")), r.expected)
        << r.command;
  }
  // Threads are joined only after every row has run.
  for (auto& t : threads) t.join();
}

TEST_F(bridge_test, a_reply_after_the_view_is_gone_is_harmless) {
  ASSERT_TRUE(harness->load(pages->origin().href() + "page.html"));
  std::shared_ptr<norvel::shell::responder> kept;
  // Keeping the reply holds the call open past the harness's lifetime.
  handler = [&](services::invoke_bridge::call c) { kept = c.reply; };
  harness->run("window.__norvelShell.invoke('slow').catch(() => {}); return 0;");
  ASSERT_TRUE(norvel::test::run_until([&] { return kept != nullptr; }));
  harness.reset();  // window, view, context and bridge go away with the call in flight
  // Settling after the view, context and bridge are gone must not crash.
  std::thread([&] { kept->resolve("too late"); }).join();
  kept.reset();
  bool idle = false;
  // An idle source at low priority runs only after pending sources of higher priority, so reaching
  // it shows that work queued by the late reply has run without harm.
  g_idle_add_full(G_PRIORITY_LOW, [](gpointer flag) -> gboolean { *static_cast<bool*>(flag) = true; return G_SOURCE_REMOVE; },
                  &idle, nullptr);
  EXPECT_TRUE(norvel::test::run_until([&] { return idle; }));
}

TEST_F(bridge_test, the_invoke_object_cannot_be_replaced_and_ignores_later_page_patches) {
  ASSERT_TRUE(harness->load(pages->origin().href() + "page.html"));
  // The page tries to replace, delete and patch the object, and swaps out fetch and JSON.stringify
  // before calling.
  auto r = harness->run(R"(
    const d = Object.getOwnPropertyDescriptor(window, "__norvelShell");
    const original = window.__norvelShell;
    try { window.__norvelShell = {invoke: () => "fake"}; } catch (e) {}
    try { delete window.__norvelShell; } catch (e) {}
    try { original.invoke = () => "fake"; } catch (e) {}
    let seen = 0;
    window.fetch = () => { seen++; return Promise.reject(new Error("patched")); };
    JSON.stringify = () => "{}";
    const value = await window.__norvelShell.invoke("patched", {a: 1});
    return {writable: d.writable, configurable: d.configurable, frozen: Object.isFrozen(original),
            same: window.__norvelShell === original, fetchSeen: seen, value};)");
  // The expected result means the property is neither writable nor configurable, the object is
  // frozen, and neither the patched fetch nor the patched JSON.stringify was used.
  EXPECT_EQ(r, (json{{"writable", false},
                     {"configurable", false},
                     {"frozen", true},
                     {"same", true},
                     {"fetchSeen", 0},
                     {"value", {{"command", "patched"}, {"args", {{"a", 1}}}}}}));
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  // Listing tests needs no display, so GTK is initialized only when the tests actually run.
  if (!GTEST_FLAG_GET(list_tests)) gtk_init(&argc, &argv);  // listing needs no display
  return RUN_ALL_TESTS();
}
