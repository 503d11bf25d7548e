// A process killed while it saves, or whose write fails, leaves the old or the new file whole, and
// the next start leaves nothing else beside it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support.hpp"

namespace norvel::test {
namespace {

namespace fs = std::filesystem;

// Rounds of killing at any point of a save, and rounds that must catch the saver inside a write.
// The generous deadline bounds every polling loop, which checks every millisecond.
constexpr int kill_rounds = 20;
constexpr int kills_inside_a_write = 5;
constexpr auto generous = std::chrono::seconds(120);
constexpr auto poll_interval = std::chrono::milliseconds(1);

// The child runs the saver helper with a mode and a folder. _exit(127) is reached only if exec
// fails, and it keeps the child from running the parent's gtest or exit handlers. A failed fork
// returns -1, which the callers' ASSERT_GT catches.
pid_t spawn_saver(const char* mode, const fs::path& folder) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(WINDOW_STATE_SAVER, WINDOW_STATE_SAVER, mode, folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

// Retries on EINTR. Any other waitpid error leaves status at 0.
int wait_status(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

// Each round starts a new saver on the same folder and kills it once the file differs from the
// last round. before starts empty, so the first round waits for the file to appear. The width must
// grow every round, which shows the file holds the newest complete save.
TEST(WindowStateCrash, KilledWhileSavingLeavesAWholeFile) {
  temp_dir dir{"window-state"};
  const auto folder = dir.path() / "config";
  const auto file = folder / state_file_name;
  std::optional<std::string> before;
  std::uint32_t last_width = 0;
  for (int round = 0; round < kill_rounds; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = spawn_saver("loop", folder);
    ASSERT_GT(pid, 0);
    // Kill it once it is saving: the file has changed since the last round.
    const auto end = std::chrono::steady_clock::now() + generous;
    while (read_text(file) == before && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(poll_interval);
    ::kill(pid, SIGKILL);
    const int status = wait_status(pid);
    // Only a death by signal proves the kill landed while the saver was still running.
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;

    const auto text = read_text(file);
    ASSERT_TRUE(text);
    ASSERT_NE(text, before) << "the saver never saved";
    const auto parsed = shell::window_state::parse(*text);
    ASSERT_TRUE(parsed) << *text;
    // The file must serialize back to exactly its own text, which rules out truncated or mixed
    // content.
    EXPECT_EQ(shell::window_state::serialize(*parsed), *text);
    ASSERT_EQ(parsed->count("main"), 1u);
    EXPECT_GT(parsed->at("main").width, last_width);
    last_width = parsed->at("main").width;
    before = text;
  }
}

// Returns names only, in directory order. The callers compare against a single name, so the order
// does not matter.
std::vector<fs::path> entries(const fs::path& folder) {
  std::vector<fs::path> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
  return names;
}

// Stops the saver at one moment after another until it is stopped inside a write (something
// besides the file exists: the write's temporary file), and kills it there. False when that never
// happened within the generous limit.
bool kill_inside_a_write(pid_t pid, const fs::path& folder) {
  // SIGSTOP and then waitpid with WUNTRACED freeze the saver before the folder is listed, so the
  // listing cannot change under the test. When there is only one entry, the saver is resumed and
  // tried again 1 ms later. On timeout it is killed anyway, so the caller's wait still returns.
  const auto end = std::chrono::steady_clock::now() + generous;
  while (std::chrono::steady_clock::now() < end) {
    if (::kill(pid, SIGSTOP) != 0) return false;
    int status = 0;
    while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    // False when the child did not stop, for example because it had already ended.
    if (!WIFSTOPPED(status)) return false;
    if (entries(folder).size() > 1) {
      ::kill(pid, SIGKILL);
      return true;
    }
    ::kill(pid, SIGCONT);
    std::this_thread::sleep_for(poll_interval);
  }
  ::kill(pid, SIGKILL);
  return false;
}

TEST(WindowStateCrash, WhatAKilledSaveLeftIsGoneAfterTheNextStart) {
  temp_dir dir{"window-state"};
  const auto folder = dir.path() / "config";
  const auto file = folder / state_file_name;
  for (int round = 0; round < kills_inside_a_write; ++round) {
    SCOPED_TRACE(round);
    const pid_t pid = spawn_saver("loop", folder);
    ASSERT_GT(pid, 0);
    const auto end = std::chrono::steady_clock::now() + generous;
    while (!fs::exists(file) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(poll_interval);
    const bool inside = kill_inside_a_write(pid, folder);
    const int status = wait_status(pid);
    ASSERT_TRUE(inside) << "the saver was never caught inside a write";
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver ended by itself: " << status;
    const auto text = read_text(file);
    ASSERT_TRUE(text);

    // Creating the shell is the next start, and it must remove the temporary file and leave the
    // state file unchanged.
    auto next_start = make_shell(folder);
    EXPECT_EQ(entries(folder), std::vector<fs::path>{state_file_name});
    EXPECT_EQ(read_text(file), text);
    ASSERT_TRUE(shell::window_state::parse(*text));
  }
}

TEST(WindowStateCrash, AWriteThatFailsKeepsTheOldFileAndSaysSo) {
  temp_dir dir{"window-state"};
  const auto folder = dir.path() / "config";
  const auto file = folder / state_file_name;
  shell::window_state::record old;
  old.width = 1000;
  old.height = 700;
  old.x = old.prev_x = 100;
  old.y = old.prev_y = 50;
  const std::string old_content = shell::window_state::serialize({{"main", old}});
  // The old file is written before the saver runs, so the test can check that a failed write
  // leaves it unchanged.
  write_text(file, old_content);

  const pid_t pid = spawn_saver("limited", folder);
  ASSERT_GT(pid, 0);
  const int status = wait_status(pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the save did not report the failed write";
  EXPECT_EQ(read_text(file), old_content);
  // No temporary file is left behind.
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<fs::path>{state_file_name});
}

}  // namespace
}  // namespace norvel::test
