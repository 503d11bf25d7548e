/*
 * Checks how services::config_dir and services::documents_dir resolve folders from
 * XDG_CONFIG_HOME, HOME and the user-dirs.dirs file under the config home. Each test gets its own
 * scratch directory and an env_guard that puts every touched variable back when the fixture is
 * destroyed, so table rows can set and unset variables freely. Each table pairs an environment or
 * file content with the expected path, or with nullopt where the test expects no answer at all.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "norvel/shell/gtk/detail/folders.hpp"
#include "norvel/shell/gtk/services.hpp"

namespace services = norvel::shell::gtk::services;
namespace fs = std::filesystem;

namespace {

// Sets or clears environment variables for one test and restores them afterwards.
class env_guard {
 public:
  // The old value is saved only the first time a name is set, so repeated calls in a loop still
  // restore the value from before the test; with HOME set to "/h" and then to "relative-home",
  // saved_ keeps the original.
  void set(const char* name, const char* value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A name that had no value before the test is unset again rather than set to an empty string.
  ~env_guard() {
    for (auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Members are built in declaration order, so scratch exists before root reads its path; env is
// destroyed first, before the scratch directory goes.
class folders_test : public ::testing::Test {
 protected:
  const norvel::test::temp_dir scratch{"folders"};
  const fs::path root = scratch.path();
  env_guard env;
};

// The rows show that an absolute XDG_CONFIG_HOME wins, that an empty, unset or relative one falls
// back to HOME/.config, and that without an absolute HOME there is no answer.
TEST_F(folders_test, config_dir_follows_xdg_config_home_then_home) {
  struct row {
    const char* xdg;
    const char* home;
    std::optional<fs::path> expected;
  } rows[] = {
      {"/x/config", "/h", fs::path("/x/config/app.norvel.desktop")},
      {"", "/h", fs::path("/h/.config/app.norvel.desktop")},
      {nullptr, "/h", fs::path("/h/.config/app.norvel.desktop")},
      {"relative/config", "/h", fs::path("/h/.config/app.norvel.desktop")},
      {nullptr, nullptr, std::nullopt},
      {"", "", std::nullopt},
      {nullptr, "relative-home", std::nullopt},
  };
  for (const auto& r : rows) {
    // A null value unsets the variable, which is how the "(unset)" rows differ from the
    // empty-string rows.
    env.set("XDG_CONFIG_HOME", r.xdg);
    env.set("HOME", r.home);
    EXPECT_EQ(services::config_dir("app.norvel.desktop"), r.expected)
        << (r.xdg ? r.xdg : "(unset)") << " / " << (r.home ? r.home : "(unset)");
  }
  env.set("XDG_CONFIG_HOME", "/x");
  // Application names that are empty, "." or "..", or that contain a slash, give nullopt even with
  // a usable base.
  for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_EQ(services::config_dir(bad), std::nullopt) << bad;
}

TEST_F(folders_test, resolving_creates_nothing) {
  env.set("XDG_CONFIG_HOME", (root / "config").c_str());
  env.set("HOME", (root / "home").c_str());
  EXPECT_EQ(services::config_dir("app.norvel.desktop"), root / "config" / "app.norvel.desktop");
  EXPECT_EQ(services::documents_dir(), root / "home" / "Documents");
  // An empty root proves that neither lookup created the config folder or Documents.
  EXPECT_TRUE(fs::is_empty(root));
}

// The rows show that a $HOME prefix is expanded, an absolute path is taken as it is, spaces, a
// backslash escape and CRLF are tolerated, and "$HOME/" gives home itself; a relative value, a
// misspelled key, an unquoted value or an empty file fall back to HOME/Documents.
TEST_F(folders_test, documents_dir_reads_user_dirs_and_falls_back_to_home_documents) {
  const fs::path home = root / "home";
  env.set("HOME", home.c_str());
  env.set("XDG_CONFIG_HOME", (root / "cfg").c_str());
  fs::create_directories(root / "cfg");
  struct row {
    std::string file;
    std::optional<fs::path> expected;
  } rows[] = {
      {"# comment\nXDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumen\"\n", home / "Dokumen"},
      {"XDG_DOCUMENTS_DIR=\"/srv/docs\"\n", fs::path("/srv/docs")},
      {"  XDG_DOCUMENTS_DIR = \"$HOME/My\\ Files\"\r\n", home / "My Files"},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"\n", home},
      {"XDG_DOCUMENTS_DIR=\"relative\"\n", home / "Documents"},
      {"XDG_DOCUMENTS_DIRS=\"/nope\"\n", home / "Documents"},
      {"XDG_DOCUMENTS_DIR=$HOME/unquoted\n", home / "Documents"},
      {"", home / "Documents"},
  };
  for (const auto& r : rows) {
    // Each row truncates and rewrites the file; the temporary stream closes at the end of the
    // statement, so the content is on disk before documents_dir reads it.
    std::ofstream(root / "cfg" / "user-dirs.dirs") << r.file;
    EXPECT_EQ(services::documents_dir(), r.expected) << r.file;
  }
  fs::remove(root / "cfg" / "user-dirs.dirs");
  EXPECT_EQ(services::documents_dir(), home / "Documents");

  // Without HOME only an absolute entry resolves.
  env.set("HOME", nullptr);
  // With HOME unset and no file, even the HOME/Documents fallback has no base.
  EXPECT_EQ(services::documents_dir(), std::nullopt);
  std::ofstream(root / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Documents\"\n";
  EXPECT_EQ(services::documents_dir(), std::nullopt);
  std::ofstream(root / "cfg" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"/data/docs\"\n";
  EXPECT_EQ(services::documents_dir(), fs::path("/data/docs"));
}

}  // namespace
