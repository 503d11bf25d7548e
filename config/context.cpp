// Assembling the application context, and the thread with a large stack that does it.

#include <pthread.h>

#include <cstring>
#include <exception>
#include <string>
#include <utility>

#include "norvel/config/context.hpp"

namespace norvel::config {

// The order matters: `assets` is moved into `ctx` before the icon makers run, so they must read
// `ctx.assets`. The moved-from parameter is empty by then.
shell::result<shell::context> build_app_context(std::shared_ptr<const shell::asset_table> assets, icon_size size) {
  shell::context ctx;
  ctx.config = make_configuration();
  ctx.assets = std::move(assets);
  ctx.default_window_icon = make_default_window_icon(ctx.assets.get(), size);
  // The further sizes are made only when the default icon decoded. A missing or broken icon asset
  // leaves both fields as constructed instead of failing the build.
  if (ctx.default_window_icon)
    ctx.default_window_icon_sizes = make_window_icon_sizes(ctx.assets.get(), window_icon_sides);
  auto package = make_package_info();
  // A bad package version is the only error, and it discards everything built so far.
  if (!package) return tl::unexpected(std::move(package.error()));
  ctx.package = std::move(*package);
  ctx.acl = make_acl_table();
  return ctx;
}

namespace detail {

// What the builder thread takes and hands back.
struct builder_job {
  std::shared_ptr<const shell::asset_table> assets;
  icon_size size;
  shell::result<shell::context> out = shell::fail(shell::errc::platform, "the context was not built");
};

// The start routine has C linkage because `pthread_create` takes one. Every exception is caught,
// since one escaping a thread's start routine calls `std::terminate`. The result travels back
// through `job`, not through the thread's return value.
extern "C" void* run_builder_job(void* arg) {
  auto* job = static_cast<builder_job*>(arg);
  try {
    job->out = build_app_context(std::move(job->assets), job->size);
  } catch (const std::exception& e) {
    job->out = shell::fail(shell::errc::platform, std::string("building the context failed: ") + e.what());
  } catch (...) {
    job->out = shell::fail(shell::errc::platform, "building the context failed");
  }
  return nullptr;
}

// Owns a pthread attribute object.
class thread_attr {
 public:
  // `ok_` records whether init succeeded, so the destructor destroys only an initialised object.
  // Copying is deleted so destroy runs at most once.
  thread_attr() : ok_(pthread_attr_init(&attr_) == 0) {}
  ~thread_attr() {
    if (ok_) pthread_attr_destroy(&attr_);
  }
  thread_attr(const thread_attr&) = delete;
  thread_attr& operator=(const thread_attr&) = delete;
  bool ok() const { return ok_; }
  pthread_attr_t* get() { return &attr_; }

 private:
  pthread_attr_t attr_{};
  // `ok_` is declared after `attr_`, so `attr_{}` is zeroed first and `pthread_attr_init` then
  // fills it. With the order swapped, the zeroing would overwrite the initialised attribute.
  bool ok_;
};

// pthread functions return their error number rather than setting errno, so the code is passed in
// explicitly.
shell::error thread_error(const char* what, int code) {
  return shell::error{shell::errc::platform, std::string(what) + ": " + std::strerror(code)};
}

}  // namespace detail

shell::result<shell::context> run_context_builder(std::shared_ptr<const shell::asset_table> assets, icon_size size) {
  // `job` lives on this thread's stack. Handing its address to the new thread relies on
  // `pthread_join` below returning before `job` goes out of scope.
  detail::builder_job job{std::move(assets), size};
  detail::thread_attr attr;
  if (!attr.ok()) return shell::fail(shell::errc::platform, "cannot start the context thread");
  if (int rc = pthread_attr_setstacksize(attr.get(), context_thread_stack_size); rc != 0) {
    return tl::unexpected(detail::thread_error("cannot set the context thread's stack size", rc));
  }
  pthread_t thread{};
  if (int rc = pthread_create(&thread, attr.get(), detail::run_builder_job, &job); rc != 0) {
    return tl::unexpected(detail::thread_error("cannot start the context thread", rc));
  }
  // The join orders the builder thread's write of `job.out` before the read below.
  if (int rc = pthread_join(thread, nullptr); rc != 0) {
    return tl::unexpected(detail::thread_error("cannot wait for the context thread", rc));
  }
  return std::move(job.out);
}

}  // namespace norvel::config
