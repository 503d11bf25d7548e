// The install: the package runs from a private temporary file as a detached installer in the
// quiet mode, the process then exits 0, and nothing runs from a package whose signature fails.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "norvel/update/client.hpp"
#include "support.hpp"

namespace up = norvel::update;
namespace t = norvel::update::test;
namespace fs = std::filesystem;

namespace {

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = dir.path() / "tmp";
    fs::create_directory(tmp);
    out = dir.path() / "installer-ran";
    // The installer records its arguments, its own mode and whether it leads its own session.
    package_text = "#!/bin/sh\n"
                   "{ printf '%s\\n' \"$@\"; stat -c %a \"$0\"; "
                   "[ \"$(ps -o sid= -p $$ | tr -d ' ')\" = \"$$\" ] && echo own-session; "
                   "printf '%s\\n' \"$0\"; } > '" + out.string() + ".part'\n"
                   "mv '" + out.string() + ".part' '" + out.string() + "'\n";
    auto package_path = dir.path() / "package.sh";
    t::write_file(package_path, package_text);
    package.assign(package_text.begin(), package_text.end());
    info.version = "0.3.0";
    info.signature = key.sign(package_path, "timestamp:1\tversion:0.3.0");
    info.settings.pubkey = key.pubkey_setting();
    info.settings.install_mode = "quiet";
    ::setenv("TMPDIR", tmp.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("TMPDIR"); }

  std::vector<std::string> installer_output() {
    EXPECT_TRUE(t::wait_for([&] { return fs::exists(out); })) << "the installer did not run";
    std::vector<std::string> lines;
    std::istringstream in(t::read_file(out));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  t::temp_dir dir;
  t::minisign_key key{dir.path()};
  fs::path tmp, out;
  std::string package_text;
  std::vector<std::uint8_t> package;
  up::update_info info;
};

}  // namespace

TEST_F(Install, LaunchesTheInstallerFromAPrivateFileInQuietMode) {
  auto first = up::launch_installer(info, package);
  ASSERT_TRUE(first) << first.error().message;
  auto lines = installer_output();
  int status = 0;
  ASSERT_EQ(::waitpid(first->pid, &status, 0), first->pid);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "--quiet");
  EXPECT_EQ(lines[1], "700");
  EXPECT_EQ(lines[2], "own-session");
  EXPECT_EQ(lines[3], first->path);
  EXPECT_EQ(fs::path(first->path).parent_path(), tmp);
  struct stat st{};
  ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::getuid());
  EXPECT_EQ(t::read_file(first->path), package_text);

  // Every launch gets a new, unpredictable name.
  fs::remove(out);
  auto second = up::launch_installer(info, package);
  ASSERT_TRUE(second);
  installer_output();
  ::waitpid(second->pid, &status, 0);
  EXPECT_NE(second->path, first->path);
}

TEST_F(Install, ErrorsWhenTheFileCannotBeWrittenOrStarted) {
  ::setenv("TMPDIR", (dir.path() / "missing").c_str(), 1);
  auto r = up::launch_installer(info, package);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::install);

  // Not an executable format: the start fails and the file is removed again.
  ::setenv("TMPDIR", tmp.c_str(), 1);
  const std::string junk = "\x01\x02 not a program";
  r = up::launch_installer(info, std::vector<std::uint8_t>(junk.begin(), junk.end()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, up::errc::install);
  EXPECT_TRUE(fs::is_empty(tmp));
}

TEST_F(Install, NothingStartsFromAPackageWhoseSignatureFails) {
  auto tampered = package;
  tampered.push_back('\n');
  auto e = up::install(info, tampered);
  EXPECT_EQ(e.code, up::errc::signature);
  auto other_release = info;
  other_release.version = "0.3.1";
  e = up::install(other_release, package);
  EXPECT_EQ(e.code, up::errc::signature);
  EXPECT_TRUE(fs::is_empty(tmp));  // no file was even written
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(Install, ValidPackageStartsTheInstallerAndEndsTheProcessWithZero) {
  // "fast": the child forks from this very test, so it writes where this test looks.
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_EXIT((void)up::install(info, package), ::testing::ExitedWithCode(0), "");
  auto lines = installer_output();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "--quiet");
}

TEST(Package, OwnsItsBytesAcrossMoves) {
  up::package a(std::vector<std::uint8_t>{1, 2, 3});
  up::package b(std::move(a));
  EXPECT_TRUE(a.empty());
  ASSERT_EQ(b.size(), 3u);
  EXPECT_EQ(b.data()[2], 3);
  up::package c;
  c = std::move(b);
  EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.end()), (std::vector<std::uint8_t>{1, 2, 3}));
  std::span<const std::uint8_t> view = c;
  EXPECT_EQ(view.size(), 3u);
}
