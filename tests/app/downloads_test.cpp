/*
 * Tests handle_download on a fake app. A requested download is redirected into Documents/Norvel
 * under the harness directory. Its file name is numbered from 2 while the name, its partial file,
 * a folder or a link is present, and the chosen name is reserved with an empty partial file. If
 * the folder cannot be made, or there is no documents folder, the event stays unreserved. A
 * finished download, handled in tasks, opens PDFs and spreadsheets and reveals everything else.
 * The main window and popups save into the same folder.
 */
#include <fstream>
#include <set>
#include <thread>

#include "fixture.hpp"
#include "norvel/app/downloads.hpp"
#include "norvel/app/navigation.hpp"

namespace norvel::test {
namespace {

namespace fs = std::filesystem;

// The proposed destination is what handle_download may rewrite. Only its file name matters to the
// tests.
shell::download_event requested(const fs::path& proposed) {
  shell::download_event e;
  e.event = shell::download_event::kind::requested;
  e.address = "https://dash.example.test/files/x";
  e.destination = proposed;
  return e;
}

shell::download_event finished(std::optional<fs::path> path, bool success = true) {
  shell::download_event e;
  e.event = shell::download_event::kind::finished;
  e.success = success;
  e.path = std::move(path);
  return e;
}

// Writes one byte, so the tests can later check that present files still have size 1 and were not
// overwritten.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

TEST(DownloadNames, SplitAtTheLastDot) {
  struct split_case {
    const char* name;
    const char* stem;
    std::optional<std::string> extension;
  };
  // Names split at the last dot. A name whose only dot is at the start has no extension, and a
  // trailing dot gives an empty extension, distinct from none. An invalid byte comes back replaced
  // in the stem.
  const split_case cases[] = {
      {"report.pdf", "report", "pdf"},
      {"archive.tar.gz", "archive.tar", "gz"},
      {"README", "README", std::nullopt},
      {".profile", ".profile", std::nullopt},
      {"notes.", "notes", ""},
      {"a\xff.csv", "a\xEF\xBF\xBD", "csv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parts = split_file_name(fs::path("/proposed/folder") / c.name);
    EXPECT_EQ(parts.stem, c.stem);
    EXPECT_EQ(parts.extension, c.extension);
  }
}

TEST(DownloadNames, NumberedFromTwoWhileTheNameIsTaken) {
  struct name_case {
    const char* proposed;
    std::vector<std::string> present;  // "name/" for a folder
    const char* saved;
  };
  // The first free name wins, so a "report (2).pdf" left alone does not stop "report.pdf" from
  // being used. The number goes before the last extension, giving "archive.tar (2).gz" and "notes
  // (2).", and a folder holding the name counts as taken.
  const name_case cases[] = {
      {"report.pdf", {}, "report.pdf"},
      {"report.pdf", {"report.pdf"}, "report (2).pdf"},
      {"report.pdf", {"report.pdf", "report (2).pdf"}, "report (3).pdf"},
      {"report.pdf", {"report.pdf/"}, "report (2).pdf"},
      {"report.pdf", {"report (2).pdf"}, "report.pdf"},
      {"archive.tar.gz", {"archive.tar.gz"}, "archive.tar (2).gz"},
      {"README", {"README"}, "README (2)"},
      {".profile", {".profile"}, ".profile (2)"},
      {"notes.", {"notes."}, "notes (2)."},
      // A partial file (a download running, or left by a crash) takes its name too.
      {"report.pdf", {"report.pdf.part"}, "report (2).pdf"},
      {"report.pdf", {"report.pdf.part", "report (2).pdf"}, "report (3).pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proposed);
    harness h;
    const auto folder = h.dir.path() / "Documents" / "Norvel";
    fs::create_directories(folder);
    for (const auto& p : c.present) {
      if (p.back() == '/') {
        fs::create_directory(folder / p.substr(0, p.size() - 1));
      } else {
        touch(folder / p);
      }
    }
    // The proposed folder is ignored; only the file name carries over into the documents folder.
    auto e = requested(fs::path("/home/someone/Downloads") / c.proposed);
    handle_download(h.app(), e);
    EXPECT_EQ(e.destination, folder / c.saved);
    EXPECT_TRUE(e.reserved);
    // Reserved: an empty partial file of its own, nothing under the final name until the data is
    // complete, and nothing present was touched.
    const auto partial = shell::partial_download_path(e.destination);
    EXPECT_TRUE(fs::is_regular_file(partial));
    EXPECT_EQ(fs::file_size(partial), 0u);
    // symlink_status makes even a dangling link count as existing here.
    EXPECT_FALSE(fs::exists(fs::symlink_status(e.destination)));
    for (const auto& p : c.present) {
      if (p.back() != '/') {
        EXPECT_EQ(fs::file_size(folder / p), 1u) << p;
      }
    }
  }
}

TEST(DownloadNames, TheFolderIsMadeWithItsParents) {
  // No directories are created beforehand, so handle_download must create both Documents and
  // Norvel.
  harness h;  // the documents folder does not exist yet
  auto e = requested("/tmp/report.pdf");
  handle_download(h.app(), e);
  EXPECT_EQ(e.destination, h.dir.path() / "Documents" / "Norvel" / "report.pdf");
  EXPECT_TRUE(e.reserved);
  EXPECT_TRUE(fs::is_regular_file(shell::partial_download_path(e.destination)));
}

TEST(DownloadNames, ALinkIsNeverFollowed) {
  // A link whose target is gone is not a free name: writing through it would create a file
  // elsewhere.
  harness h;
  const auto folder = h.dir.path() / "Documents" / "Norvel";
  fs::create_directories(folder);
  // The link's target does not exist. The name is still skipped, and the target must never be
  // created.
  fs::create_symlink(h.dir.path() / "elsewhere.pdf", folder / "report.pdf");
  auto e = requested("/tmp/report.pdf");
  handle_download(h.app(), e);
  EXPECT_EQ(e.destination, folder / "report (2).pdf");
  EXPECT_FALSE(fs::exists(h.dir.path() / "elsewhere.pdf"));
}

TEST(DownloadNames, DownloadsOfOneNameRequestedTogetherGetFilesOfTheirOwn) {
  harness h;
  constexpr int downloads = 8;
  std::vector<shell::download_event> events(downloads, requested("/tmp/report.pdf"));
  {
    std::vector<std::jthread> threads;
    // The jthreads join when the block ends. The set must equal report.pdf plus (2) to (8), so
    // each of the eight requests got its own name and none was skipped.
    for (auto& e : events) threads.emplace_back([&h, &e] { handle_download(h.app(), e); });
  }
  std::set<fs::path> destinations;
  for (const auto& e : events) {
    EXPECT_TRUE(e.reserved);
    destinations.insert(e.destination);
  }
  std::set<fs::path> expected;
  const auto folder = h.dir.path() / "Documents" / "Norvel";
  expected.insert(folder / "report.pdf");
  for (int n = 2; n <= downloads; ++n) expected.insert(folder / ("report (" + std::to_string(n) + ").pdf"));
  EXPECT_EQ(destinations, expected);
}

TEST(DownloadNames, WithoutADocumentsFolderTheProposalStands) {
  temp_dir dir;
  // Without a documents folder the proposal stands, even though a file already holds that name,
  // and nothing is reserved.
  shell::fake::options o;  // no documents folder
  shell::fake::app app(shell::builder{}, test_context(), o);
  auto e = requested(dir.path() / "report.pdf");
  touch(dir.path() / "report.pdf");
  handle_download(app, e);
  EXPECT_EQ(e.destination, dir.path() / "report.pdf");
  EXPECT_FALSE(e.reserved);
}

TEST(DownloadNames, AFolderThatCannotBeMadeStillHoldsTheDestination) {
  harness h;
  // A file blocks creation of the folder. The destination is still rewritten to the intended path,
  // but it is not reserved.
  touch(h.dir.path() / "Documents");  // a file where the documents folder should be
  auto e = requested("/tmp/report.pdf");
  handle_download(h.app(), e);
  EXPECT_EQ(e.destination, h.dir.path() / "Documents" / "Norvel" / "report.pdf");
  EXPECT_FALSE(e.reserved);
}

TEST(DownloadCompletion, SpreadsheetsAndPdfsOpenEverythingElseIsShown) {
  struct completion_case {
    const char* name;
    bool success;
    bool opener_fails;
    bool opened;
    bool revealed;
  };
  // Only the last extension counts, and letter case is ignored. Fullwidth letters do not count as
  // pdf. When the opener fails, the file is revealed instead, and an unsuccessful download does
  // neither.
  const completion_case cases[] = {
      {"Report.PDF", true, false, true, false},
      {"data.XLSX", true, false, true, false},
      {"old.xls", true, false, true, false},
      {"data.csv", true, false, true, false},
      {"data.csv.zip", true, false, false, true},
      {"contract.docx", true, false, false, true},
      {"README", true, false, false, true},
      {"notes.", true, false, false, true},
      {"wide.\xEF\xBC\xB0\xEF\xBC\xA4\xEF\xBC\xA6", true, false, false, true},  // fullwidth "ＰＤＦ"
      {"data.xlsx", true, true, true, true},  // no application for it: shown instead
      {"report.pdf", false, false, false, false},
      {"bundle.zip", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness h;
    h.app().fake_opener().fail(c.opener_fails);
    const auto file = h.dir.path() / c.name;
    auto e = finished(file, c.success);
    handle_download(h.app(), e);
    // Opening and revealing happen in tasks, so the test waits until none are running before
    // checking.
    ASSERT_TRUE(h.app().fake_tasks().wait_for([&] { return h.app().fake_tasks().running() == 0; }));
    const auto opened = h.app().fake_opener().opened();
    const auto revealed = h.app().fake_opener().revealed();
    EXPECT_EQ(opened, c.opened ? std::vector<fs::path>{file} : std::vector<fs::path>{});
    EXPECT_EQ(revealed, c.revealed ? std::vector<fs::path>{file} : std::vector<fs::path>{});
  }
}

TEST(DownloadCompletion, NoPathDoesNothing) {
  harness h;
  auto e = finished(std::nullopt);
  handle_download(h.app(), e);
  ASSERT_TRUE(h.app().fake_tasks().wait_for([&] { return h.app().fake_tasks().running() == 0; }));
  EXPECT_TRUE(h.app().fake_opener().opened().empty());
  EXPECT_TRUE(h.app().fake_opener().revealed().empty());
}

TEST(DownloadHook, MainWindowAndPopupsSaveIntoTheSameFolder) {
  harness h;
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  auto popup_window = h.open_popup(*main, "https://dash.example.test/report");
  ASSERT_TRUE(popup_window);
  const auto folder = h.dir.path() / "Documents" / "Norvel";

  auto from_main = requested("/tmp/report.pdf");
  EXPECT_TRUE(main->request_download(from_main));
  auto from_popup = requested("/tmp/report.pdf");
  EXPECT_TRUE(popup_window->request_download(from_popup));
  EXPECT_EQ(from_main.destination, folder / "report.pdf");
  // The popup gets "(2)" because the main window's request already reserved report.pdf in the same
  // folder.
  EXPECT_EQ(from_popup.destination, folder / "report (2).pdf");

  auto done = finished(from_popup.destination);
  // A finished event passed through the popup's hook is handled the same way, and the saved PDF is
  // opened.
  EXPECT_TRUE(popup_window->request_download(done));
  ASSERT_TRUE(h.app().fake_tasks().wait_for([&] { return !h.app().fake_opener().opened().empty(); }));
  EXPECT_EQ(h.app().fake_opener().opened(), std::vector<fs::path>{folder / "report (2).pdf"});
}

}  // namespace
}  // namespace norvel::test
