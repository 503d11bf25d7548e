// The update client: settings, check, download, verification and install.
#include "norvel/update/client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "http.hpp"
#include "norvel/posix/unique_fd.hpp"
#include "norvel/update/signature.hpp"

// The process environment, handed unchanged to the spawned installer by posix_spawn.
extern char** environ;

namespace norvel::update {
namespace {

// A large buffer is filled once, page by page: huge pages spare most of the page faults.
void prefer_huge_pages(void* data, std::size_t size) {
  constexpr std::uintptr_t huge = 2u << 20;
  // Rounds the start up and the end down to 2 MiB boundaries, so only whole aligned huge pages
  // inside the buffer are advised. For example, data at 0x1000 of 5 MiB advises 0x200000-0x400000.
  // A buffer without one whole aligned 2 MiB range gets no advice. The madvise result is ignored.
  auto begin = (reinterpret_cast<std::uintptr_t>(data) + huge - 1) & ~(huge - 1);
  auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(huge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

tl::unexpected<error> settings_error(std::string message) {
  return tl::unexpected(error{errc::invalid_settings, std::move(message)});
}

std::string user_agent(std::string_view version) {
  return std::string(user_agent_name) + "/" + std::string(version);
}

bool is_2xx(long status) { return status >= 200 && status <= 299; }

// Collects a manifest body; 204 and statuses outside 2xx end the transfer without a body.
class manifest_sink final : public detail::http_sink {
 public:
  explicit manifest_sink(std::uint64_t limit) : limit_(limit) {}

  detail::sink_action on_head(long status, std::optional<std::uint64_t> declared) override {
    // These end the transfer as done rather than failed, so check receives the status and decides;
    // success_head_ stays false for them.
    if (status == 204 || !is_2xx(status)) return detail::sink_action::done;
    success_head_ = true;
    // success_head_ is already set here, so an oversized declared length counts as a failure after
    // a successful head, and check stops on it.
    if (declared && *declared > limit_) return fail("the manifest is larger than the limit");
    return detail::sink_action::go_on;
  }
  detail::sink_action on_body(std::span<const std::uint8_t> chunk) override {
    // Checked before appending, so the body never grows past the limit.
    if (body_.size() + chunk.size() > limit_) return fail("the manifest is larger than the limit");
    body_.append(reinterpret_cast<const char*>(chunk.data()), chunk.size());
    return detail::sink_action::go_on;
  }
  error take_error() override { return std::move(error_); }

  bool success_head() const { return success_head_; }
  const std::string& body() const { return body_; }

 private:
  detail::sink_action fail(std::string message) {
    error_ = error{errc::too_large, std::move(message)};
    return detail::sink_action::fail;
  }
  std::uint64_t limit_;
  bool success_head_ = false;
  std::string body_;
  // Returned when no limit failure was recorded: a transport error with an empty message.
  error error_{errc::transport, ""};
};

// Hashes a large package with a declared length on a thread of its own while the download writes
// it into its memory file, so that the receiving thread only copies and the digest is ready soon
// after the last byte. It reads the file by offset, below what was published.
class background_hasher {
 public:
  // thread_ is the last member, and the thread starts in the body, so every other member is
  // initialised before run() reads it.
  explicit background_hasher(int fd) : fd_(fd) { thread_ = std::thread([this] { run(); }); }
  ~background_hasher() {
    // Setting abandoned_ before finish() makes run() stop between reads instead of hashing the
    // rest of what was published.
    abandoned_ = true;  // an abandoned download does not wait for its hash
    finish();
  }
  background_hasher(const background_hasher&) = delete;
  background_hasher& operator=(const background_hasher&) = delete;

  // The first `size` bytes of the file are final.
  void publish(std::size_t size) {
    {
      std::lock_guard lock(mutex_);
      size_ = size;
    }
    // Notified after the lock is released; the predicate in run() re-checks size_ under the mutex.
    wake_.notify_one();
  }
  // Hashes what was published and ends the helper; nullopt when a read failed.
  std::optional<package_hasher> finish() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_one();
    // The join orders the helper's writes to failed_ and hasher_ before these reads; a second call
    // finds the thread no longer joinable.
    if (thread_.joinable()) thread_.join();
    if (failed_) return std::nullopt;
    // Returns a copy of the running state for the caller to finish.
    return hasher_;
  }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(1u << 20);
    std::size_t hashed = 0;
    while (true) {
      std::size_t target;
      bool done;
      {
        std::unique_lock lock(mutex_);
        // Wakes only for newly published bytes or for finish().
        wake_.wait(lock, [&] { return size_ > hashed || done_; });
        target = size_;
        done = done_;
      }
      // abandoned_ is atomic because the destructor sets it without the mutex while reads are in
      // progress.
      while (hashed < target && !abandoned_) {
        auto want = std::min(target - hashed, buffer.size());
        // pread reads by offset and leaves alone the file offset that the sink's write() calls
        // advance; only bytes below the published size, already written, are read.
        ssize_t n = ::pread(fd_, buffer.data(), want, static_cast<off_t>(hashed));
        if (n < 0 && errno == EINTR) continue;
        // An end of file before the published size is handled like a read error.
        if (n <= 0) {
          failed_ = true;
          return;
        }
        hasher_.update({buffer.data(), static_cast<std::size_t>(n)});
        hashed += static_cast<std::size_t>(n);
      }
      // target and done were read under one lock, so when done is seen, everything published up to
      // finish() has just been hashed.
      if (done || abandoned_) return;
    }
  }

  int fd_;  // the sink's memory file, which outlives this helper
  package_hasher hasher_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::size_t size_ = 0;
  bool done_ = false;
  bool failed_ = false;
  std::atomic<bool> abandoned_{false};
  std::thread thread_;
};

// Collects a package: the status must be 2xx; the declared length ends the body; every chunk goes
// to the progress callback before it is kept. The bytes go to a memory file (or, when none can be
// made, to one buffer sized once by the declared length).
class package_sink final : public detail::http_sink {
 public:
  package_sink(std::uint64_t limit, const progress_callback& progress, bool hash)
      : limit_(limit), progress_(progress), hash_(hash) {
    // memfd_create may fail, leaving fd_ empty; on_head and on_body then fall back to memory_.
    // Sealing must be allowed at creation for take() to seal. MFD_CLOEXEC keeps the descriptor out
    // of exec'd processes such as the installer.
    fd_.reset(::memfd_create("norvel-update-package", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  }
  ~package_sink() override {
    // The helper reads fd_, so it is joined before the descriptor is closed.
    background_.reset();  // joined before the file goes
  }
  package_sink(const package_sink&) = delete;
  package_sink& operator=(const package_sink&) = delete;

  detail::sink_action on_head(long status, std::optional<std::uint64_t> declared) override {
    if (!is_2xx(status)) return fail(errc::http_status, "the server answered with status " + std::to_string(status));
    if (declared && *declared > limit_) return fail(errc::too_large, "the package is larger than the limit");
    declared_ = declared;
    if (!declared_) return detail::sink_action::go_on;
    // A declared length of zero ends the transfer at once with an empty package.
    if (*declared_ == 0) return detail::sink_action::done;
    if (!fd_) {
      // The declared length is already bounded by the limit; reserving once keeps the inserts in
      // on_body from reallocating. Without a declared length the vector grows as chunks arrive.
      memory_.reserve(static_cast<std::size_t>(*declared_));
      prefer_huge_pages(memory_.data(), memory_.capacity());
    } else if (hash_ && *declared_ >= background_threshold) {
      try {
        background_ = std::make_unique<background_hasher>(fd_.get());
      } catch (const std::system_error&) {
        background_.reset();  // no thread: hash inline
      }
    }
    return detail::sink_action::go_on;
  }

  detail::sink_action on_body(std::span<const std::uint8_t> chunk) override {
    // The limit is checked first, so a chunk that fails is never reported to the progress
    // callback.
    if (size_ + chunk.size() > limit_) return fail(errc::too_large, "the package is larger than the limit");
    if (progress_) progress_(chunk.size(), declared_);
    if (fd_) {
      // Repeats write() until the whole chunk is in the file, retrying after EINTR and resuming
      // after a partial write.
      for (std::size_t done = 0; done < chunk.size();) {
        ssize_t n = ::write(fd_.get(), chunk.data() + done, chunk.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(errc::transport, std::string("cannot keep the package: ") + std::strerror(errno));
        done += static_cast<std::size_t>(n);
      }
    } else {
      memory_.insert(memory_.end(), chunk.begin(), chunk.end());
    }
    size_ += chunk.size();
    // Published only after the write, so the helper never reads bytes that are not yet in the
    // file.
    if (background_) {
      background_->publish(size_);
    } else if (hash_) {
      hasher_.update(chunk);
    }
    // Reaching the declared length ends the transfer; download reports fewer bytes as truncated.
    if (declared_ && size_ >= *declared_) return detail::sink_action::done;
    return detail::sink_action::go_on;
  }
  error take_error() override { return std::move(error_); }

  std::optional<std::uint64_t> declared() const { return declared_; }
  std::size_t size() const { return size_; }

  // The BLAKE2b-512 digest of everything kept (with a prehashing sink), or nullopt.
  std::optional<std::array<std::uint8_t, 64>> digest() {
    if (background_) {
      auto state = background_->finish();
      background_.reset();
      if (!state) return std::nullopt;
      hasher_ = *state;
    }
    return hasher_.finish();
  }

  // The kept bytes as a sealed, read-only package.
  tl::expected<package, error> take() {
    if (!fd_) return package(std::move(memory_));
    // Joins any helper before sealing, for when take() is called without digest().
    background_.reset();
    // Sealed: nobody can change the bytes between their check and their use.
    (void)::fcntl(fd_.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    auto p = package::from_memory_file(std::move(fd_), size_);
    if (!p.valid()) return tl::unexpected(error{errc::transport, "cannot map the package"});
    return p;
  }

 private:
  static constexpr std::uint64_t background_threshold = 8u << 20;

  detail::sink_action fail(errc code, std::string message) {
    error_ = error{code, std::move(message)};
    return detail::sink_action::fail;
  }
  std::uint64_t limit_;
  // A reference: the callback must outlive the sink, as download's parameter does for its call.
  const progress_callback& progress_;
  bool hash_;
  posix::unique_fd fd_;
  std::vector<std::uint8_t> memory_;
  std::size_t size_ = 0;
  std::optional<std::uint64_t> declared_;
  package_hasher hasher_;
  std::unique_ptr<background_hasher> background_;
  error error_{errc::transport, ""};
};

const char* install_argument(std::string_view mode) {
  if (mode == "quiet") return "--quiet";
  if (mode == "passive") return "--passive";
  // Any other mode also gives no argument; parse_settings admits only these three.
  return nullptr;  // "basicUi": the installer's own interface
}

}  // namespace

tl::expected<settings, error> parse_settings(const nlohmann::json& updater) {
  return parse_settings(updater, NORVEL_UPDATE_CA_FILE);
}

tl::expected<settings, error> parse_settings(const nlohmann::json& updater, std::string ca_file) {
  if (!updater.is_object()) return settings_error("the updater settings are not an object");
  settings s;
  auto endpoints = updater.find("endpoints");
  // A missing, non-array or empty "endpoints" fails the whole settings.
  if (endpoints == updater.end() || !endpoints->is_array() || endpoints->empty()) {
    return settings_error("\"endpoints\" is not a non-empty array");
  }
  for (const auto& e : *endpoints) {
    if (!e.is_string()) return settings_error("an endpoint is not a string");
    // The first endpoint that is not a string, not a URL or not https rejects the whole settings.
    auto parsed = url::parse(e.get<std::string>());
    if (!parsed) return settings_error("an endpoint is not a URL: " + e.get<std::string>());
    if (parsed->scheme() != "https") return settings_error("an endpoint is not https: " + e.get<std::string>());
    s.endpoints.push_back(std::move(*parsed));
  }
  auto pubkey = updater.find("pubkey");
  // Only the type is checked here; the key itself is decoded at download or verify time.
  if (pubkey == updater.end() || !pubkey->is_string()) return settings_error("\"pubkey\" is not a string");
  s.pubkey = pubkey->get<std::string>();
  // Absent or null "windows" or "installMode" keep the default "quiet".
  if (auto windows = updater.find("windows"); windows != updater.end() && !windows->is_null()) {
    if (!windows->is_object()) return settings_error("\"windows\" is not an object");
    if (auto mode = windows->find("installMode"); mode != windows->end() && !mode->is_null()) {
      if (!mode->is_string()) return settings_error("\"installMode\" is not a string");
      s.install_mode = mode->get<std::string>();
      if (s.install_mode != "quiet" && s.install_mode != "passive" && s.install_mode != "basicUi") {
        return settings_error("unknown install mode \"" + s.install_mode + "\"");
      }
    }
  }
  s.ca_file = std::move(ca_file);
  return s;
}

tl::expected<std::optional<update_info>, error> check(const settings& s, const semver::version& current_version,
                                                      std::stop_token stop, clock::time_point deadline) {
  for (const auto& endpoint : s.endpoints) {
    // settings may be built without parse_settings, so https is enforced again before any request.
    if (endpoint.scheme() != "https") return settings_error("an endpoint is not https: " + endpoint.href());
  }
  const std::string current = current_version.to_string();
  const platform& here = build_platform();
  std::optional<error> last_error;
  std::optional<std::pair<manifest, nlohmann::json>> found;

  for (const auto& endpoint : s.endpoints) {
    // A substitution failure ends the whole check instead of moving to the next endpoint.
    auto target = substitute_endpoint(endpoint, current, here);
    if (!target) return tl::unexpected(target.error());
    detail::http_request request{target->href(), "application/json", user_agent(current), s.ca_file,
                                 /*https_only=*/true, /*own_length_framing=*/false, s.stall_limit};
    manifest_sink sink(s.max_manifest_bytes);
    auto status = detail::perform(request, sink, stop, deadline);
    if (!status) {
      const auto code = status.error().code;
      // Abandoned by the caller, or a failure while reading a manifest body: the check ends.
      if (code == errc::cancelled || code == errc::timed_out || sink.success_head()) return tl::unexpected(status.error());
      last_error = status.error();
      continue;
    }
    // 204 means no update at once; later endpoints are not asked.
    if (*status == 204) return std::optional<update_info>{};
    // A non-2xx status moves on without touching last_error. For example, a transport error at the
    // first endpoint and a 500 at the second still return the transport error. Only non-2xx
    // statuses everywhere give no_release.
    if (!is_2xx(*status)) continue;
    auto json = parse_json_body(sink.body());
    // A body that is not one JSON value ends the check, unlike a value that does not read as a
    // manifest.
    if (!json) return tl::unexpected(json.error());
    auto read = read_manifest(*json);
    if (!read) {
      last_error = read.error();
      continue;
    }
    // A good manifest clears errors from earlier endpoints.
    last_error.reset();
    found.emplace(std::move(*read), std::move(*json));
    break;
  }
  if (last_error) return tl::unexpected(*last_error);
  if (!found) return tl::unexpected(error{errc::no_release, "no endpoint offered a release"});

  auto& [m, json] = *found;
  // Build metadata breaks ties: an offered 1.0.0+b2 against a current 1.0.0+b1 is an update, while
  // 1.0.0-rc.1 against 1.0.0 is not.
  if (semver::compare_with_build(m.version, current_version) <= 0) return std::optional<update_info>{};

  const auto keys = platform_keys(here);
  auto entry = m.entry_for(keys);
  if (!entry) {
    std::string tried;
    for (const auto& k : keys) tried += (tried.empty() ? "" : ", ") + k;
    return tl::unexpected(error{errc::no_platform, "the release has no entry for " + tried});
  }
  update_info u;
  u.current_version = current;
  u.target = here.target;
  // The normal form is what the signature's trusted comment is checked against later.
  u.version = m.version.to_string();
  u.pub_date = m.pub_date;
  u.notes = m.notes;
  u.download_url = std::move(entry->url);
  u.signature = std::move(entry->signature);
  u.raw_json = std::move(json);
  // A copy of the settings, so that the download and install use the ones this check used.
  u.settings = s;
  return std::optional<update_info>{std::move(u)};
}

tl::expected<package, error> download(const update_info& u, const progress_callback& progress,
                                     std::stop_token stop, clock::time_point deadline) {
  // The key and signature are read first, so that a prehashed package is hashed as it arrives.
  auto key = parse_public_key(u.settings.pubkey);
  // A malformed key or signature fails before any request is made.
  if (!key) return tl::unexpected(key.error());
  auto sig = parse_signature(u.signature);
  if (!sig) return tl::unexpected(sig.error());

  detail::http_request request{u.download_url.href(), "application/octet-stream", user_agent(u.current_version),
                               u.settings.ca_file, /*https_only=*/true, /*own_length_framing=*/true,
                               u.settings.stall_limit};
  package_sink sink(u.settings.max_package_bytes, progress, sig->prehashed);
  auto status = detail::perform(request, sink, stop, deadline);
  if (!status) return tl::unexpected(status.error());
  if (!is_2xx(*status)) {
    return tl::unexpected(error{errc::http_status, "the server answered with status " + std::to_string(*status)});
  }
  // A declared length not reached is reported as truncated.
  if (sink.declared() && sink.size() < *sink.declared()) {
    return tl::unexpected(error{errc::truncated, "the package ended after " + std::to_string(sink.size()) + " of " +
                                                     std::to_string(*sink.declared()) + " bytes"});
  }
  std::optional<std::array<std::uint8_t, 64>> digest;
  if (sig->prehashed) {
    digest = sink.digest();
    // The digest is needed only for "ED" signatures; nullopt here means the helper thread could
    // not read the file back.
    if (!digest) return tl::unexpected(error{errc::transport, "cannot read the package back"});
  }
  // Seals and maps the memory file, so the bytes verified below are the bytes returned.
  auto bytes = sink.take();
  if (!bytes) return tl::unexpected(bytes.error());
  // Passing the digest lets a prehashed check skip hashing the package again.
  auto verified = verify_package(*key, *sig, bytes->bytes(), u.version, digest ? &*digest : nullptr);
  if (!verified) return tl::unexpected(verified.error());
  return std::move(*bytes);
}

tl::expected<void, error> verify(const update_info& u, std::span<const std::uint8_t> bytes) {
  // Decodes the key and signature texts again on each call.
  return verify_package(u.settings.pubkey, u.signature, bytes, u.version);
}

tl::expected<launched, error> launch_installer(const update_info& u, std::span<const std::uint8_t> bytes) {
  auto fail = [](std::string what) {
    // strerror(errno) is read when fail() runs, so each failure path calls it before unlink() can
    // change errno.
    return tl::unexpected(error{errc::install, what + ": " + std::strerror(errno)});
  };
  const char* tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/norvel-update-XXXXXX";
  // mkostemp: a random name, created exclusively (O_EXCL), readable and writable by us only.
  posix::unique_fd file(::mkostemp(path.data(), O_CLOEXEC));
  if (!file) return fail("cannot create a temporary file in " + path);
  auto remove_file = [&] { ::unlink(path.c_str()); };

  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  // Repeats write() until every byte is in the file, retrying after EINTR.
  while (left > 0) {
    ssize_t n = ::write(file.get(), p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = fail("cannot write the package");
      remove_file();
      return e;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The file is closed before it runs: an executable still open for writing cannot be started.
  if (::fchmod(file.get(), 0700) != 0 || !file.close()) {
    auto e = fail("cannot finish the package file");
    remove_file();
    return e;
  }

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_init(&actions);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no blocked signals and every signal at its default action, whatever this
  // process had set.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // A session of its own: the installer outlives this process and its terminal.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  for (int fd = 0; fd <= 2; ++fd) {
    // The installer's standard input, output and error all go to /dev/null: descriptor 0 is opened
    // read-only, 1 and 2 write-only.
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::vector<char*> argv{path.data()};
  std::string mode_arg;
  if (const char* arg = install_argument(u.settings.install_mode)) {
    // mode_arg holds the argument's storage until posix_spawn has run.
    mode_arg = arg;
    argv.push_back(mode_arg.data());
  }
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // posix_spawn returns its error number rather than setting errno; copying it lets fail()
    // report the right text.
    errno = rc;
    auto e = fail("cannot start the installer");
    remove_file();
    return e;
  }
  // The file is left in place on success, for the installer.
  return launched{static_cast<int>(pid), path};
}

error install(const update_info& u, std::span<const std::uint8_t> bytes) {
  if (auto verified = verify(u, bytes); !verified) return verified.error();
  auto started = launch_installer(u, bytes);
  if (!started) return started.error();
  // _exit skips stdio flushing, atexit handlers and destructors, so every C stream is flushed by
  // hand first.
  std::fflush(nullptr);
  ::_exit(0);
}

}  // namespace norvel::update
