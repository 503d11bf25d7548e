/*
 * Tests how the main window's last page is kept in last-path.txt in the configuration folder and
 * turned back into a start address. last_path_content maps a page to the text to write: nullopt
 * leaves the file as it is, and an empty text clears it. start_address_from checks a stored text
 * against the dashboard address. save_last_path and load_last_path do the file work on a harness
 * app, covering the rename into place, leftovers of killed saves, a missing folder and files that
 * are not small regular files.
 */
#include "norvel/app/last_path.hpp"

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "fixture.hpp"
#include "norvel/app/addresses.hpp"
#include "norvel/posix/files.hpp"

// DESKTOP_URL=https://dash.example.test/app/ (a dashboard with a path of its own).

namespace norvel::test {
namespace {

// Reads the whole file as bytes; a missing file gives an empty string.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write(const std::filesystem::path& p, std::string_view content) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream is flushed and closed at the end of the statement.
  std::ofstream(p, std::ios::binary) << content;
}

TEST(LastPath, WhatAClosedPageWrites) {
  const struct {
    const char* page;
    std::optional<std::string> content;
  } cases[] = {
      {"https://dash.example.test/orders?tab=2#items", "/orders?tab=2"},
      {"https://dash.example.test/orders/42?tab=items", "/orders/42?tab=items"},
      {"https://dash.example.test/orders?", "/orders?"},
      {"https://dash.example.test/login?next=/orders", ""},
      {"https://dash.example.test/change-password", ""},
      {"https://dash.example.test/reset-password", ""},
      {"https://dash.example.test/trial-ended", ""},
      {"https://dash.example.test/login/", "/login/"},
      {"https://dash.example.test/Login", "/Login"},
      {"https://dash.example.test:443/a b", "/a%20b"},
      {"http://dash.example.test/orders", std::nullopt},
      {"http://127.0.0.1:41234/offline.html?to=x", std::nullopt},
      {"about:blank", std::nullopt},
      // Texts the next start would open as another page: the file keeps what it held.
      {"https://dash.example.test//evil.test/orders", std::nullopt},
      {"https://dash.example.test//", std::nullopt},
      {"blob:https://dash.example.test/0b5e3a0c-1111-2222-3333-444455556666", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    // For example, "/orders?tab=2#items" on the dashboard origin writes "/orders?tab=2", dropping
    // the fragment. The excluded login page writes "" even with a query. "/login/" and "/Login"
    // are kept, so only the exact path counts as excluded. Port 443 is the same origin, and a
    // space is written as "%20".
    EXPECT_EQ(last_path_content(u(c.page), DASHBOARD_URL()), c.content);
  }
}

TEST(LastPath, WhatAStoredTextOpens) {
  const struct {
    const char* name;
    std::string content;
    const char* start;  // nullptr: the dashboard address
  } cases[] = {
      {"path and query", "/orders?tab=2", "https://dash.example.test/orders?tab=2"},
      {"replaces the dashboard's own path", "/orders", "https://dash.example.test/orders"},
      {"excluded path is opened", "/login", "https://dash.example.test/login"},
      {"bare question mark", "/orders?", "https://dash.example.test/orders?"},
      {"empty", "", nullptr},
      {"no leading slash", "orders", nullptr},
      {"another host", "//evil.test/orders", nullptr},
      {"byte-order mark", "\xEF\xBB\xBF/orders", nullptr},
      {"invalid UTF-8", "/orders\xFF", nullptr},
      {"surrogate in UTF-8", "/\xED\xA0\x80", nullptr},
      {"backslash host", "/\\evil.test/x", nullptr},
      {"trailing newline kept", "/orders\n", "https://dash.example.test/orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A stored path replaces the dashboard's own "/app/" path rather than being appended to it.
    // Texts that would reach another host, such as "//evil.test" or a backslash after the slash,
    // are refused, as are texts that are not valid UTF-8.
    auto got = start_address_from(c.content, DASHBOARD_URL());
    if (c.start) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->href(), c.start);
    } else {
      // The streamed message is evaluated only when the check fails, so got is dereferenced only
      // when it holds an address.
      EXPECT_FALSE(got) << got->href();
    }
  }
}

TEST(LastPath, CloseRequestSavesAndTheNextStartOpensIt) {
  {
    harness h;
    auto main = h.setup_and_open_main();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->options().url.value, "https://dash.example.test/app/");  // no file yet
    main->set_url(u("https://dash.example.test/orders?tab=2#x"));
    // A close request takes the path that saves the page before the window closes.
    main->request_close();
    ASSERT_TRUE(h.app().pump_until([&] { return main->closed(); }));
    const auto file = h.config_dir() / "last-path.txt";
    EXPECT_EQ(read(file), "/orders?tab=2");
    // Only the file itself is left: the temporary file was renamed into place.
    std::size_t entries = 0;
    // Counting every entry makes a leftover temporary file fail the test.
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(h.config_dir())) ++entries;
    EXPECT_EQ(entries, 1u);
    EXPECT_EQ(load_last_path(h.app()).href(), "https://dash.example.test/orders?tab=2");
  }
}

// A save killed before its rename leaves its temporary file; the next start removes it, and so
// does any later save.
TEST(LastPath, WhatAKilledSaveLeftIsGoneAfterTheNextStartAndSave) {
  harness h;
  const auto file = h.config_dir() / "last-path.txt";
  // The leftover is named as a save's temporary file: the file name, the temporary infix, then a
  // suffix.
  const auto left = h.config_dir() / ("last-path.txt" + std::string(posix::TEMPORARY_INFIX) + "k1LLed");
  const auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(h.config_dir())) names.push_back(e.path().filename());
    return names;
  };
  write(file, "/orders");
  write(left, "/orders?ta");
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  // The leftover's text is ignored; the start opens what the real file holds.
  EXPECT_EQ(main->options().url.value, "https://dash.example.test/orders");
  EXPECT_EQ(entries(), std::vector<std::string>{"last-path.txt"});

  // The leftover is written again to check that a save also removes it, not only the start.
  write(left, "/orders?ta");
  main->set_url(u("https://dash.example.test/orders?tab=2"));
  save_last_path(h.app(), *main);
  EXPECT_EQ(read(file), "/orders?tab=2");
  EXPECT_EQ(entries(), std::vector<std::string>{"last-path.txt"});
}

TEST(LastPath, ExcludedPageEmptiesOtherOriginsLeaveTheFile) {
  harness h;
  auto main = h.setup_and_open_main();
  const auto file = h.config_dir() / "last-path.txt";
  write(file, "/orders");
  // The pages origin, another site and an unreadable address leave the file untouched. Only the
  // excluded dashboard page below empties it, and an empty file starts at the dashboard address.
  main->set_url(u("http://127.0.0.1:41234/offline.html?to=x"));
  save_last_path(h.app(), *main);
  EXPECT_EQ(read(file), "/orders");
  main->set_url(u("https://other.test/"));
  save_last_path(h.app(), *main);
  EXPECT_EQ(read(file), "/orders");
  main->fail(shell::fake::op::url);
  save_last_path(h.app(), *main);
  EXPECT_EQ(read(file), "/orders");
  // Passing false turns the url failure off again.
  main->fail(shell::fake::op::url, false);
  main->set_url(u("https://dash.example.test/login?next=/orders"));
  save_last_path(h.app(), *main);
  EXPECT_EQ(read(file), "");
  EXPECT_EQ(load_last_path(h.app()).href(), "https://dash.example.test/app/");
}

// "/." before an empty segment is how a stored text names a page whose path begins with "//";
// that path alone would name another host at the next start.
TEST(LastPath, APathBeginningWithTwoSlashesStaysRemembered) {
  harness h;
  auto main = h.setup_and_open_main();
  const auto file = h.config_dir() / "last-path.txt";
  // Stored as "/.//x", the text resolves to the path "//x" on the dashboard origin. Saving that
  // page writes "/.//x" again, so the round trip is stable.
  write(file, "/.//x");
  const auto start = load_last_path(h.app());
  EXPECT_EQ(start.href(), "https://dash.example.test//x");
  main->set_url(start);
  save_last_path(h.app(), *main);
  EXPECT_EQ(read(file), "/.//x");
  EXPECT_EQ(load_last_path(h.app()).href(), "https://dash.example.test//x");
}

TEST(LastPath, NoConfigurationFolder) {
  harness h({"Norvel"}, /*with_config_dir=*/false);
  auto main = h.setup_and_open_main();
  main->set_url(u("https://dash.example.test/orders"));
  save_last_path(h.app(), *main);
  // With no folder, the save neither writes nor creates one, and the load falls back to the
  // dashboard address.
  EXPECT_FALSE(std::filesystem::exists(h.config_dir()));
  EXPECT_EQ(load_last_path(h.app()).href(), "https://dash.example.test/app/");
}

TEST(LastPath, OnlyASmallRegularFileIsRead) {
  // The read limit is 64 KiB: "/" plus 65535 letters is exactly the limit and is opened, while one
  // byte more is refused.
  constexpr std::size_t limit = 64 * 1024;
  const std::string longest = "/" + std::string(limit - 1, 'a');
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    std::string start;
  } cases[] = {
      {"a folder", [](const auto& f) { std::filesystem::create_directories(f); }, "https://dash.example.test/app/"},
      // A FIFO nobody writes to would block the start for ever.
      {"a FIFO", [](const auto& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "https://dash.example.test/app/"},
      // A device that never ends would grow memory without bound.
      {"a link to /dev/zero", [](const auto& f) { std::filesystem::create_symlink("/dev/zero", f); },
       "https://dash.example.test/app/"},
      {"larger than 64 KiB", [&](const auto& f) { write(f, longest + "b"); }, "https://dash.example.test/app/"},
      {"exactly 64 KiB", [&](const auto& f) { write(f, longest); }, "https://dash.example.test" + longest},
      {"a link to a regular file",
       [](const auto& f) {
         write(f.parent_path() / "elsewhere.txt", "/orders");
         // The relative link resolves inside the config folder and is followed to the regular
         // file.
         std::filesystem::create_symlink("elsewhere.txt", f);
       },
       "https://dash.example.test/orders"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    // Each case has its own harness, so every config folder starts empty.
    std::filesystem::create_directories(h.config_dir());
    c.make(h.config_dir() / "last-path.txt");
    EXPECT_EQ(load_last_path(h.app()).href(), c.start);
  }
}

}  // namespace
}  // namespace norvel::test
