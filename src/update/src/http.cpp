// libcurl transfer driven through a multi handle, so that a stop request or a deadline can end
// the wait at once (curl_multi_wakeup) instead of at curl's next progress call. Redirects are
// followed here, not by curl: a redirect ends at its head, so its body (and how that body is
// framed) never holds up the next request.
#include "http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include "norvel/url/url.hpp"

namespace norvel::update::detail {
namespace {

// These deleters let unique_ptr free the easy handle, the multi handle and the header list on
// every return path of perform.
struct easy_deleter { void operator()(CURL* h) const { curl_easy_cleanup(h); } };
struct multi_deleter { void operator()(CURLM* h) const { curl_multi_cleanup(h); } };
struct slist_deleter { void operator()(curl_slist* l) const { curl_slist_free_all(l); } };
using easy_handle = std::unique_ptr<CURL, easy_deleter>;
using multi_handle = std::unique_ptr<CURLM, multi_deleter>;
using slist_handle = std::unique_ptr<curl_slist, slist_deleter>;

// Keeps an easy handle inside a multi handle for the duration of a transfer.
class multi_membership {
 public:
  // This records whether curl_multi_add_handle succeeded, so the destructor removes the easy
  // handle only when it was actually added. perform creates one per loop iteration, so the easy
  // handle leaves the multi handle before it gets the next redirect target, and before
  // curl_easy_cleanup runs.
  multi_membership(CURLM* m, CURL* e) : m_(m), e_(e) { ok_ = curl_multi_add_handle(m, e) == CURLM_OK; }
  ~multi_membership() { if (ok_) curl_multi_remove_handle(m_, e_); }
  // Copying is refused so that one membership cannot be removed twice.
  multi_membership(const multi_membership&) = delete;
  multi_membership& operator=(const multi_membership&) = delete;
  bool ok() const { return ok_; }

 private:
  CURLM* m_;
  CURL* e_;
  bool ok_ = false;
};

// This is the number of redirect hops followed after the first request. Traced through perform,
// ten redirects are followed and an eleventh fails with an error.
constexpr int max_redirects = 10;

// The redirect statuses of the Fetch Standard; with a Location, the request goes on there.
bool is_redirect_status(long status) {
  // 300 and 304 are not on this list, so such responses reach the sink as final responses.
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool allowed_scheme(std::string_view scheme, bool https_only) {
  // Plain http passes only when https_only is false, and every other scheme is refused.
  return scheme == "https" || (!https_only && scheme == "http");
}

void ensure_curl() {
  static std::once_flag once;
  // call_once runs curl_global_init a single time per process, even when several worker threads
  // enter perform at once.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// This tests whether line starts with name, ignoring ASCII case on both sides. A line shorter than
// name is rejected before std::equal could read past its end.
bool iequals_prefix(std::string_view line, std::string_view name) {
  if (line.size() < name.size()) return false;
  return std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
    // Only ASCII A to Z are folded, and every other byte is compared as it is.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(a) == lower(b);
  });
}

// Spaces and tabs are stripped at both ends, and CR and LF at the back as well. For example, a raw
// header line ending in "  /a\r\n" yields "/a".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// What the callbacks share during one transfer.
struct transfer {
  // The callbacks use this handle to read the response code curl parsed from the status line.
  CURL* easy = nullptr;
  http_sink* sink = nullptr;
  std::stop_token stop;
  // This is set when on_write refused a chunk because of the stop request, so perform reports
  // cancellation rather than curl's write error.
  bool stopped = false;
  // Header block being read.
  std::optional<std::string> block_location;
  // block_length_seen separates "no Content-Length yet" from "one that did not parse", so an
  // unparsable first field keeps the block's length absent.
  bool block_length_seen = false;
  std::optional<std::uint64_t> block_length;
  // The Location of the redirect that ended this request, relative to its address.
  std::optional<std::string> redirect;
  // Outcome.
  bool head_delivered = false;
  // These flags keep the sink's answer after it was given, so later chunks are refused and perform
  // can report it.
  bool sink_done = false;
  bool sink_failed = false;
  // An exception from the sink is kept here and takes precedence over sink.take_error in perform.
  std::optional<error> callback_error;

  sink_action deliver_head(long status, std::optional<std::uint64_t> declared) {
    // The flag is set before on_head runs, so on_head is not called a second time if it throws.
    head_delivered = true;
    return guard([&] { return sink->on_head(status, declared); });
  }

  template <class F>
  sink_action guard(F&& f) {
    try {
      auto action = f();
      if (action == sink_action::done) sink_done = true;
      if (action == sink_action::fail) sink_failed = true;
      return action;
    } catch (const std::exception& e) {
      callback_error = error{errc::transport, std::string("callback failed: ") + e.what()};
    } catch (...) {
      callback_error = error{errc::transport, "callback failed"};
    }
    sink_failed = true;
    return sink_action::fail;
  }
};

// curl calls this once per header line, including each status line and the blank line that ends a
// block. Returning anything but size * count makes curl abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  std::string_view line{data, size * count};
  if (t->head_delivered) return size * count;  // trailers
  // A status line opens a new block, for example after a 100 Continue or inside a CONNECT
  // sequence, so the previous block's fields are dropped.
  if (line.starts_with("HTTP/")) {
    t->block_location.reset();
    t->block_length_seen = false;
    t->block_length.reset();
  } else if (iequals_prefix(line, "location:")) {
    // Only the first Location of a block is kept, and 9 is the length of "location:".
    if (!t->block_location) t->block_location = std::string(trim(line.substr(9)));
  } else if (iequals_prefix(line, "content-length:")) {
    // 15 is the length of "content-length:".
    auto value = parse_content_length(line.substr(15));
    // Several Content-Length fields count only when they agree.
    if (t->block_length_seen && t->block_length != value) value.reset();
    t->block_length = value;
    t->block_length_seen = true;
  } else if (trim(line).empty()) {
    long status = 0;
    // The blank line ends the block, and its status comes from curl rather than from the stored
    // lines.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return size * count;  // an interim response
    // A redirect status without a Location falls through and is delivered as the final response.
    if (is_redirect_status(status) && t->block_location) {
      t->redirect = std::move(t->block_location);
      // The write error this causes shows up as the handle's result, while t.redirect tells
      // perform to go on to the next hop.
      return 0;  // ends this request here, without its body
    }
    // A done or fail answer from on_head ends the transfer before any body arrives.
    if (t->deliver_head(status, t->block_length) != sink_action::go_on) return 0;
  }
  return size * count;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<transfer*>(user);
  size_t n = size * count;
  if (n == 0) return 0;
  // The head is delivered here if no blank line had delivered it yet.
  if (!t->head_delivered) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (t->deliver_head(status, t->block_length) != sink_action::go_on) return 0;
  }
  // After done or fail, every later chunk is refused, which aborts the transfer.
  if (t->sink_done || t->sink_failed) return 0;
  // Stop is checked before handing the chunk over, so no data reaches the sink after cancellation
  // was requested.
  if (t->stop.stop_requested()) {
    t->stopped = true;
    return 0;
  }
  auto action = t->guard([&] {
    return t->sink->on_body({reinterpret_cast<const std::uint8_t*>(data), n});
  });
  if (action == sink_action::go_on && t->stop.stop_requested()) {
    t->stopped = true;  // asked for while the chunk was handed over (the progress callback)
    return 0;
  }
  // Refusing the chunk after done or fail makes curl end the transfer, and perform tells these
  // cases apart through the flags.
  return action == sink_action::go_on ? n : 0;
}

error transport_error(CURLcode code, const char* detail) {
  // A timeout can come from the connect timeout or the low-speed limit that perform sets, so it is
  // reported as stalled. curl's error buffer text is appended when it is not empty.
  errc kind = code == CURLE_OPERATION_TIMEDOUT ? errc::stalled : errc::transport;
  std::string message = curl_easy_strerror(code);
  if (detail && *detail) message += std::string(": ") + detail;
  return error{kind, std::move(message)};
}

}  // namespace

// For example, " +42 " gives 42, while "-1", "4 2", "++4" and "" give nothing. A digit string too
// large for 64 bits makes from_chars report out of range, which also gives nothing.
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim(value);
  // from_chars does not accept a sign, so a single "+" is removed beforehand.
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty() || !std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t n = 0;
  auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || ptr != value.data() + value.size()) return std::nullopt;
  return n;
}

tl::expected<long, error> perform(const http_request& request, http_sink& sink, std::stop_token stop,
                                  std::chrono::steady_clock::time_point deadline) {
  // Global initialisation has to happen before the first easy handle is created.
  ensure_curl();
  // Declared before the handles, so that they outlive them.
  transfer t;
  // Zero-filled, so the buffer reads as empty when curl wrote no detail, and transport_error then
  // adds none.
  char error_buffer[CURL_ERROR_SIZE] = {};
  easy_handle easy{curl_easy_init()};
  multi_handle multi{curl_multi_init()};
  if (!easy || !multi) return tl::unexpected(error{errc::transport, "cannot create a curl handle"});

  // The list holds a single Accept header and must outlive the transfer, which headers ensures
  // until perform returns.
  slist_handle headers{curl_slist_append(nullptr, ("Accept: " + request.accept).c_str())};
  if (!headers) return tl::unexpected(error{errc::transport, "out of memory"});

  t.easy = easy.get();
  t.sink = &sink;
  t.stop = stop;
  // This limits the protocols curl will use for every address set in the loop below.
  const char* protocols = request.https_only ? "https" : "http,https";
  // The stall limit is at least one second, so a limit of 0 becomes 1. It bounds connecting, and
  // it aborts a transfer that stays under 1 byte per second for that many seconds.
  const long stall = static_cast<long>(std::max<std::int64_t>(1, request.stall_limit.count()));

  CURL* e = easy.get();
  // Redirects are not followed by curl. SUPPRESS_CONNECT_HEADERS keeps a proxy's CONNECT response
  // out of on_header. The callbacks get &t, which is declared before the handles.
  bool ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, protocols) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, stall) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, stall) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_IGNORE_CONTENT_LENGTH, request.own_length_framing ? 1L : 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK;
  if (ok && !request.ca_file.empty()) {
    // A test build's own authority replaces the system store.
    ok = curl_easy_setopt(e, CURLOPT_CAINFO, request.ca_file.c_str()) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  if (!ok) return tl::unexpected(error{errc::transport, "cannot configure the request"});

  // Stop wakes curl_multi_poll at once. Declared after multi, this callback is deregistered before
  // the multi handle is cleaned up. If stop was already requested, it runs here immediately.
  std::stop_callback wake(stop, [m = multi.get()] { curl_multi_wakeup(m); });
  auto target = url::parse(request.url);
  if (!target) return tl::unexpected(error{errc::transport, "not a URL: " + request.url});

  CURLcode result = CURLE_OK;
  for (int redirects = 0;; ++redirects) {
    // The scheme is checked for every hop, the first request included.
    if (!allowed_scheme(target->scheme(), request.https_only)) {
      return tl::unexpected(error{errc::transport, "a redirect leads to an address that is not https: " + target->href()});
    }
    if (curl_easy_setopt(e, CURLOPT_URL, target->href().c_str()) != CURLE_OK) {
      return tl::unexpected(error{errc::transport, "cannot configure the request"});
    }
    // Cleared so that a previous hop's Location cannot count as this request's redirect.
    t.redirect.reset();
    multi_membership member(multi.get(), e);
    if (!member.ok()) return tl::unexpected(error{errc::transport, "cannot start the request"});

    while (true) {
      int running = 0;
      // curl_multi_perform advances the transfer and runs on_header and on_write on this thread.
      if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
        return tl::unexpected(error{errc::transport, "curl_multi_perform failed"});
      }
      // No running transfer means this request ended, whether it completed or a callback aborted
      // it.
      if (running == 0) break;
      if (stop.stop_requested()) return tl::unexpected(error{errc::cancelled, "the request was cancelled"});
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return tl::unexpected(error{errc::timed_out, "the deadline passed"});
      // The wait is at most one second and shorter near the deadline. ceil rounds 0.4 ms left up
      // to 1 ms instead of down to 0.
      auto wait = std::chrono::milliseconds(1000);
      if (deadline - now < wait) {
        wait = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      }
      if (curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(wait.count()), nullptr) != CURLM_OK) {
        return tl::unexpected(error{errc::transport, "curl_multi_poll failed"});
      }
    }

    int left = 0;
    // All pending messages are drained, and only this easy handle's completion result is kept.
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) result = msg->data.result;
    }
    if (!t.redirect) break;
    // redirects counts the hops already followed before this one.
    if (redirects == max_redirects) {
      return tl::unexpected(error{errc::transport, "more than " + std::to_string(max_redirects) + " redirects"});
    }
    // The Location is resolved against the current target, so relative addresses work.
    auto next = url::join(*target, *t.redirect);
    if (!next) return tl::unexpected(error{errc::transport, "a redirect's Location is not a URL: " + *t.redirect});
    target = std::move(next);
  }

  // A callback abort also shows as a curl error, so cancellation, a sink exception, a sink failure
  // and a sink done are all checked before result.
  if (t.stopped) return tl::unexpected(error{errc::cancelled, "the request was cancelled"});
  if (t.callback_error) return tl::unexpected(*t.callback_error);
  if (t.sink_failed) return tl::unexpected(sink.take_error());
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (t.sink_done) return status;  // the sink stopped the transfer on purpose
  if (result != CURLE_OK) return tl::unexpected(transport_error(result, error_buffer));
  if (!t.head_delivered) {
    // A response without a body and without a final header block curl reported as such.
    auto action = t.deliver_head(status, t.block_length);
    // A go_on or done answer here yields the status.
    if (action == sink_action::fail) return tl::unexpected(t.callback_error ? *t.callback_error : sink.take_error());
  }
  return status;
}

}  // namespace norvel::update::detail
