// Atomic writes and their temporary files: what a write cut short left is removed by the next
// write or clean-up, and nothing else is.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "norvel/posix/files.hpp"
#include "norvel/posix/unique_fd.hpp"

namespace {

namespace fs = std::filesystem;
namespace posix = norvel::posix;

void write_text(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

// The name a write of `file` gives its temporary file, with `ending` for mkostemp's six characters.
std::string temporary_of(const std::string& file, const std::string& ending) {
  return file + std::string(posix::TEMPORARY_INFIX) + ending;
}

TEST(AtomicWrite, RemovesTheTemporaryFilesOfCutShortWritesAndNothingElse) {
  const std::string file = ".state.json";
  struct neighbour {
    std::string name;
    std::function<void(const fs::path&)> make;
    bool removed;
  };
  const auto regular = [](const fs::path& p) { write_text(p, "{\"half\": "); };
  const auto empty = [](const fs::path& p) { write_text(p, ""); };
  const std::vector<neighbour> neighbours = {
      {temporary_of(file, "Ab12Cd"), regular, true},
      {temporary_of(file, "000000"), empty, true},  // killed right after it was made
      {file + ".backup", regular, false},
      {file + ".Ab12Cd", regular, false},
      {temporary_of(file, "Ab12C"), regular, false},
      {temporary_of(file, "Ab12Cde"), regular, false},
      {temporary_of(file, "Ab-2Cd"), regular, false},
      {temporary_of("other.json", "Ab12Cd"), regular, false},  // another file's
      {temporary_of("x" + file, "Ab12Cd"), regular, false},  // a file whose name ends in this one's
      {temporary_of(file, "Dir123"), [](const fs::path& p) { fs::create_directory(p); }, false},
      {temporary_of(file, "Lnk123"), [](const fs::path& p) { fs::create_symlink("elsewhere", p); }, false},
      {temporary_of(file, "Fifo12"), [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, false},
  };
  for (const bool by_write : {true, false}) {
    SCOPED_TRACE(by_write ? "the next write" : "the clean-up at start");
    norvel::test::temp_dir dir{"atomic-write"};
    for (const auto& n : neighbours) n.make(dir.path() / n.name);
    write_text(dir.path() / "elsewhere", "kept");
    if (by_write) {
      ASSERT_TRUE(posix::write_file_atomically(dir.path() / file, "{}"));
      EXPECT_EQ(read_text(dir.path() / file), "{}");
    } else {
      posix::remove_abandoned_temporaries(dir.path() / file);
    }
    std::set<std::string> expected{"elsewhere"};
    if (by_write) expected.insert(file);
    for (const auto& n : neighbours) {
      if (!n.removed) expected.insert(n.name);
    }
    EXPECT_EQ(entries(dir.path()), expected);
  }
}

TEST(AtomicWrite, ATemporaryFileThatAWriteStillHoldsStays) {
  norvel::test::temp_dir dir{"atomic-write"};
  const auto file = dir.path() / "last-path.txt";
  const auto held = dir.path() / temporary_of("last-path.txt", "Run123");
  write_text(held, "/ord");
  // A write in progress (in this or another process) holds its file's lock.
  posix::unique_fd writer(::open(held.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(writer);
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  ASSERT_TRUE(posix::write_file_atomically(file, "/orders"));
  posix::remove_abandoned_temporaries(file);
  EXPECT_TRUE(fs::exists(held));

  // Once the writer is gone, the next write removes what it left.
  writer.reset();
  ASSERT_TRUE(posix::write_file_atomically(file, "/orders?tab=2"));
  EXPECT_EQ(entries(dir.path()), std::set<std::string>{"last-path.txt"});
  EXPECT_EQ(read_text(file), "/orders?tab=2");
}

}  // namespace
