// Downloads in WebKitGTK: the web view writes only into a file made for the download, under its
// partial name until it is complete, a failed download leaves nothing behind, and a download
// outlives the window that started it.
#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include "harness.hpp"

namespace norvel::shell::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t body_size = 64 * 1024;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class download_test : public shell_fixture {
 protected:
  void SetUp() override {
    shell_fixture::SetUp();
    server_.page("/", "<!doctype html>");
    server_.raw().Get("/report.csv", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"report.csv\"");
      res.set_content(std::string(body_size, 'x'), "text/csv");
    });
    // Promises more than it sends, then drops the connection.
    server_.raw().Get("/broken.csv", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"broken.csv\"");
      res.set_content_provider(body_size, "text/csv", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) return false;
        const std::string part(body_size / 4, 'x');
        sink.write(part.data(), part.size());
        return true;
      });
    });
    // Sends the start of its body at once (the web view sniffs it before it decides), the rest
    // once the test lets it.
    server_.raw().Get("/slow.csv", [this](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"slow.csv\"");
      res.set_content_provider(body_size, "text/csv", [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
        if (offset > 0) {
          while (!release_slow_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string part(offset > 0 ? body_size - offset : body_size / 4, 'x');
        sink.write(part.data(), part.size());
        return true;
      });
    });
  }

  void TearDown() override {
    release_slow_ = true;
    shell_fixture::TearDown();
  }

  // Opens a window whose hook sends every download to `destination` (its partial file created
  // empty first when `reserve`) and records the events; waits for its page.
  window_ref open_recording(const std::string& label, const fs::path& destination, bool reserve) {
    auto o = options_for(label, server_.at("/"));
    o.on_download = [this, destination, reserve](window&, download_event& e) {
      events_.push_back(e);
      if (e.event == download_event::kind::requested) {
        if (reserve) std::ofstream(partial_download_path(destination)).close();
        e.destination = destination;
        e.reserved = reserve;
      }
      return true;
    };
    loaded_ = false;
    o.on_page_load = [this](window&, const page_load_event& e) {
      loaded_ |= e.event == page_load_event::kind::finished;
    };
    auto w = open(o);
    EXPECT_TRUE(spin_until([&] { return loaded_; }));
    return w;
  }

  const download_event* end_event() const {
    for (const auto& e : events_) {
      if (e.event == download_event::kind::finished) return &e;
    }
    return nullptr;
  }

  std::atomic<bool> release_slow_{false};  // read by the server's threads: declared before it
  http_server server_;
  const temp_dir scratch_{"downloads"};
  const fs::path folder_ = scratch_.path();
  std::vector<download_event> events_;
  bool loaded_ = false;
};

// The names in the folder, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(download_test, the_web_view_writes_into_the_file_reserved_for_it) {
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "reserved by the hook" : "made by the shell");
    events_.clear();
    const auto target = folder_ / (reserve ? "report (2).csv" : "report (3).csv");
    auto w = open_recording(reserve ? "reserved" : "unreserved", target, reserve);
    ASSERT_TRUE(w->navigate(server_.at("/report.csv")));
    ASSERT_TRUE(spin_until([&] { return end_event() != nullptr; }));
    EXPECT_TRUE(end_event()->success);
    ASSERT_TRUE(end_event()->path);
    EXPECT_EQ(*end_event()->path, target);
    EXPECT_EQ(read_file(target), std::string(body_size, 'x'));
  }
  EXPECT_EQ(names_in(folder_), (std::vector<std::string>{"report (2).csv", "report (3).csv"}));
}

// Until its data is complete a download has only its partial name, so that a crash never leaves
// an empty or partial file under the final one.
TEST_F(download_test, a_running_download_has_only_its_partial_name) {
  const auto target = folder_ / "slow.csv";
  auto w = open_recording("main", target, true);
  ASSERT_TRUE(w->navigate(server_.at("/slow.csv")));
  // The web view has written the first part of the data. (Files of its own come and go while it
  // sets the download up: one gone since the listing has no size.)
  ASSERT_TRUE(spin_until([&] {
    for (const auto& name : names_in(folder_)) {
      std::error_code gone;
      const auto size = fs::file_size(folder_ / name, gone);
      if (name != "slow.csv.part" && !gone && size > 0) return true;
    }
    return false;
  }));
  for (const auto& name : names_in(folder_)) {
    EXPECT_EQ(name.rfind("slow.csv.part", 0), 0u) << name << " is not a partial name";
  }
  release_slow_ = true;
  ASSERT_TRUE(spin_until([&] { return end_event() != nullptr; }));
  EXPECT_TRUE(end_event()->success);
  EXPECT_EQ(read_file(target), std::string(body_size, 'x'));
  EXPECT_EQ(names_in(folder_), std::vector<std::string>{"slow.csv"});
}

// A file that takes the final name while the download runs is never replaced: the complete data
// keeps its partial name, and the end event names that file.
TEST_F(download_test, a_final_name_taken_meanwhile_is_never_replaced) {
  const auto target = folder_ / "slow.csv";
  auto w = open_recording("main", target, true);
  ASSERT_TRUE(w->navigate(server_.at("/slow.csv")));
  ASSERT_TRUE(spin_until([&] { return !events_.empty(); }));  // requested
  std::ofstream(target) << "precious";
  release_slow_ = true;
  ASSERT_TRUE(spin_until([&] { return end_event() != nullptr; }));
  EXPECT_TRUE(end_event()->success);
  ASSERT_TRUE(end_event()->path);
  EXPECT_EQ(*end_event()->path, partial_download_path(target));
  EXPECT_EQ(read_file(target), "precious");
  EXPECT_EQ(read_file(partial_download_path(target)), std::string(body_size, 'x'));
}

TEST_F(download_test, an_existing_file_is_never_given_to_the_web_view) {
  // An entry at the final name, or at the partial one: the download is cancelled, the file kept.
  for (const char* taken : {"keep.csv", "keep.csv.part"}) {
    SCOPED_TRACE(taken);
    events_.clear();
    const temp_dir scratch("downloads");
    std::ofstream(scratch.path() / taken) << "precious";
    auto w = open_recording(taken, scratch.path() / "keep.csv", false);
    ASSERT_TRUE(w->navigate(server_.at("/report.csv")));
    ASSERT_TRUE(spin_until([&] { return end_event() != nullptr; }));
    EXPECT_FALSE(end_event()->success);
    EXPECT_FALSE(end_event()->path);
    EXPECT_EQ(read_file(scratch.path() / taken), "precious");
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{taken});
  }
}

TEST_F(download_test, a_failed_download_leaves_no_file) {
  for (const bool reserve : {true, false}) {
    SCOPED_TRACE(reserve ? "reserved by the hook" : "made by the shell");
    events_.clear();
    const auto target = folder_ / (reserve ? "broken.csv" : "broken (2).csv");
    auto w = open_recording(reserve ? "reserved" : "unreserved", target, reserve);
    ASSERT_TRUE(w->navigate(server_.at("/broken.csv")));
    ASSERT_TRUE(spin_until([&] { return end_event() != nullptr; }));
    EXPECT_FALSE(end_event()->success);
    EXPECT_FALSE(end_event()->path);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::is_empty(folder_)) << "partial files left";
  }
}

TEST_F(download_test, a_download_ends_through_its_window_hook_after_the_window_closed) {
  const auto target = folder_ / "slow.csv";
  auto w = open_recording("popup-7", target, true);
  ASSERT_TRUE(w->navigate(server_.at("/slow.csv")));
  ASSERT_TRUE(spin_until([&] { return !events_.empty(); }));  // requested
  ASSERT_TRUE(w->destroy());
  w.reset();
  release_slow_ = true;
  ASSERT_TRUE(spin_until([&] { return end_event() != nullptr; }));
  EXPECT_TRUE(end_event()->success);
  EXPECT_EQ(read_file(target), std::string(body_size, 'x'));
}

}  // namespace
}  // namespace norvel::shell::test
