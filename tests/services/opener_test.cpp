/*
 * Tests gio_opener on a private desktop that main builds before any test runs and removes
 * afterward. It makes temporary HOME and XDG folders, a shell-script handler set by a .desktop
 * file and mimeapps.list as the default for web and mail links, plain text and folders, and its
 * own dbus-daemon. The handler appends each argument it receives to opened.txt, so the tests check
 * what was opened by polling that file with wait_for_line. The reveal tests also start an external
 * fake file manager that writes each request to shown.txt.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "norvel/shell/gtk/handles.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace services = norvel::shell::gtk::services;
using norvel::shell::gtk::gchar_ptr;
using norvel::shell::gtk::object_ptr;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The process's private desktop: temporary HOME and XDG folders with one handler application that
// records what it is asked to open, made the default for web and mail links, text files and
// folders; and a private session bus. Set up before anything reads the XDG variables.
struct desktop {
  // Held in an optional so that tear_down can delete the folder at a chosen point, after the bus
  // is stopped.
  std::optional<norvel::test::temp_dir> scratch;
  fs::path root;
  fs::path opened;     // what the handler was started with, one line each
  fs::path shown;      // what the fake file manager was asked to show
  object_ptr<GSubprocess> bus;

  void set_up() {
    root = scratch.emplace("opener").path();
    opened = root / "opened.txt";
    shown = root / "shown.txt";
    fs::create_directories(root / "bin");
    fs::create_directories(root / "data/applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "home");
    const fs::path script = root / "bin/record.sh";
    // The handler appends its first argument, one per line, to opened.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened.string() << "'\n";
    // owner_all includes execute, which the Exec line needs in order to run the script.
    fs::permissions(script, fs::perms::owner_all);
    // %u passes a single URL or path, and NoDisplay keeps the entry out of menus.
    std::ofstream(root / "data/applications/norvel-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=Norvel test handler\nExec=" << script.string()
        << " %u\nNoDisplay=true\nMimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
           "text/plain;inode/directory;\n";
    // GIO looks up defaults in mimeapps.list under XDG_CONFIG_HOME, which is set below.
    std::ofstream(root / "config/mimeapps.list")
        << "[Default Applications]\n"
        << "x-scheme-handler/http=norvel-test-handler.desktop\n"
        << "x-scheme-handler/https=norvel-test-handler.desktop\n"
        << "x-scheme-handler/mailto=norvel-test-handler.desktop\n"
        << "text/plain=norvel-test-handler.desktop\n"
        << "inode/directory=norvel-test-handler.desktop\n";
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);

    // A bus of our own, so that tests running side by side never see each other's file manager.
    GError* err = nullptr;
    bus.reset(g_subprocess_new(G_SUBPROCESS_FLAGS_STDOUT_PIPE, &err, "dbus-daemon", "--session", "--nofork",
                               "--print-address=1", nullptr));
    // On failure g_subprocess_new fills err, so err->message is valid here.
    if (!bus) {
      std::fprintf(stderr, "cannot start dbus-daemon: %s\n", err->message);
      std::abort();
    }
    const object_ptr<GDataInputStream> in(g_data_input_stream_new(g_subprocess_get_stdout_pipe(bus.get())));
    const gchar_ptr address(g_data_input_stream_read_line(in.get(), nullptr, nullptr, nullptr));
    if (!address) std::abort();
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.get(), 1);
  }

  // The daemon is stopped and reaped before the folder is removed.
  void tear_down() {
    if (bus) {
      g_subprocess_force_exit(bus.get());
      g_subprocess_wait(bus.get(), nullptr, nullptr);
      bus.reset();
    }
    scratch.reset();
  }
};

desktop& the_desktop() {
  static desktop d;
  return d;
}

// A file that does not exist yet reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Waits until `file` holds `line` as one of its lines.
bool wait_for_line(const fs::path& file, const std::string& line, std::chrono::milliseconds limit = 15s) {
  // The whole file is read again every 10 ms, so lines appended in the meantime are seen.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    std::istringstream in(read_file(file));
    for (std::string l; std::getline(in, l);)
      if (l == line) return true;
    // The deadline is checked only after a full scan, so a 1 ms limit still checks once; the
    // fallbacks joined by || rely on this.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

// Spaces are percent-encoded, so "shown file.txt" becomes "shown%20file.txt" in the URI that is
// compared.
std::string file_uri(const fs::path& p) {
  const gchar_ptr uri(g_filename_to_uri(p.c_str(), nullptr, nullptr));
  return uri.get();
}

// Every test gets a new gio_opener, but all of them share the one desktop and its opened file.
class opener_test : public ::testing::Test {
 protected:
  desktop& d = the_desktop();
  services::gio_opener opener;
};

TEST_F(opener_test, open_url_starts_the_default_handler_of_the_scheme) {
  // Each address must reach the handler unchanged, including its query and fragment.
  for (const std::string address : {"https://example.test/a?b=1#c", "http://example.test/", "mailto:someone@example.test"}) {
    auto r = opener.open_url(address);
    ASSERT_TRUE(r) << address << ": " << r.error().message;
    EXPECT_TRUE(wait_for_line(d.opened, address)) << address << "\n" << read_file(d.opened);
  }
  // A scheme with no registered handler is reported as a failure.
  EXPECT_FALSE(opener.open_url("norvel-no-handler:anything"));
  // Text with no scheme is refused as invalid_argument.
  auto relative = opener.open_url("not an address");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().code, norvel::shell::errc::invalid_argument);
}

TEST_F(opener_test, open_path_opens_an_existing_file_with_its_default_application) {
  // Spaces in both the folder and the file name check that the path is passed as one argument.
  const fs::path file = d.root / "notes dir" / "a note.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "plain text\n";
  auto r = opener.open_path(file);
  ASSERT_TRUE(r) << r.error().message;
  // The handler takes URLs (%u): a local file reaches it as its path.
  EXPECT_TRUE(wait_for_line(d.opened, file.string()) || wait_for_line(d.opened, file_uri(file), 1ms))
      << read_file(d.opened);

  // A file that does not exist is reported as not_found, and nothing is started.
  auto missing = opener.open_path(d.root / "missing.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, norvel::shell::errc::not_found);

  // Nothing is registered for this type: an error, not a silent success.
  const fs::path odd = d.root / "data.norvel-unknown";
  // The ten bytes, starting with a NUL and control bytes, keep content sniffing from seeing plain
  // text, so no default application matches.
  std::ofstream(odd) << std::string("\0\x01\x02\x03binary", 10);
  EXPECT_FALSE(opener.open_path(odd));
}

TEST_F(opener_test, reveal_path_asks_the_file_manager_to_show_the_item) {
  const fs::path file = d.root / "shown file.txt";
  std::ofstream(file) << "x";
  GError* err = nullptr;
  // The fake file manager is given the file to record into. Its stdin pipe stays open to keep it
  // running until the end of the test.
  const object_ptr<GSubprocess> fm(
      g_subprocess_new(static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDIN_PIPE),
                       &err, NORVEL_FAKE_FILE_MANAGER, d.shown.c_str(), nullptr));
  ASSERT_NE(fm, nullptr) << err->message;
  const object_ptr<GDataInputStream> in(g_data_input_stream_new(g_subprocess_get_stdout_pipe(fm.get())));
  // Waiting for "ready" makes sure the fake has joined the bus before reveal_path looks for a file
  // manager.
  const gchar_ptr ready(g_data_input_stream_read_line(in.get(), nullptr, nullptr, nullptr));
  ASSERT_STREQ(ready.get(), "ready");

  auto r = opener.reveal_path(file);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(wait_for_line(d.shown, "ShowItems " + file_uri(file))) << read_file(d.shown);
  // A relative path is made absolute first.
  const fs::path before = fs::current_path();
  // Changing the working directory makes the relative name resolve to the same file as above.
  fs::current_path(d.root);
  EXPECT_TRUE(opener.reveal_path("shown file.txt"));
  fs::current_path(before);
  // There are exactly two requests, both for the same absolute URI.
  EXPECT_EQ(read_file(d.shown), "ShowItems " + file_uri(file) + "\nShowItems " + file_uri(file) + "\n");
  EXPECT_FALSE(fs::exists(d.opened));  // the folder was not opened besides

  // Closing its stdin lets the fake exit, and the wait reaps it.
  g_output_stream_close(g_subprocess_get_stdin_pipe(fm.get()), nullptr, nullptr);
  g_subprocess_wait(fm.get(), nullptr, nullptr);
}

TEST_F(opener_test, reveal_path_opens_the_folder_when_no_file_manager_answers) {
  const fs::path file = d.root / "folder" / "item.txt";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
  // No file manager is on the bus now, so the fallback opens the parent folder through the
  // inode/directory handler.
  auto r = opener.reveal_path(file);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(wait_for_line(d.opened, file.parent_path().string()) ||
              wait_for_line(d.opened, file_uri(file.parent_path()), 1ms))
      << read_file(d.opened);

  struct row {
    fs::path path;
    norvel::shell::errc code;
  } rows[] = {{"", norvel::shell::errc::invalid_argument}, {d.root / "nothing here", norvel::shell::errc::not_found}};
  for (const auto& row : rows) {
    auto e = opener.reveal_path(row.path);
    ASSERT_FALSE(e) << row.path;
    EXPECT_EQ(e.error().code, row.code) << row.path;
  }
}

TEST_F(opener_test, open_startup_settings_opens_the_autostart_folder_creating_it) {
  const fs::path autostart = d.root / "config" / "autostart";
  // The folder under XDG_CONFIG_HOME must not exist beforehand, so that creating it is actually
  // checked.
  ASSERT_FALSE(fs::exists(autostart));
  auto r = opener.open_startup_settings();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(fs::is_directory(autostart));
  EXPECT_TRUE(wait_for_line(d.opened, autostart.string()) || wait_for_line(d.opened, file_uri(autostart), 1ms))
      << read_file(d.opened);
}

}  // namespace

int main(int argc, char** argv) {
  // The environment must be set before GoogleTest and GIO start reading it. The desktop is removed
  // only after every test has run.
  the_desktop().set_up();
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  the_desktop().tear_down();
  return rc;
}
