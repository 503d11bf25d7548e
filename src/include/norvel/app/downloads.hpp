// Downloads: every download lands in Documents/Norvel under a name of its own, and a completed one
// is opened (spreadsheets, CSV, PDF) or shown in the file manager. The hook runs on the main
// thread; the name helpers may be called from any thread.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "norvel/shell/app.hpp"

namespace norvel {

// The folder inside the documents folder that downloads land in.
inline constexpr std::string_view DOWNLOAD_FOLDER = "Norvel";

// Completed downloads with these extensions (compared after Unicode lower-casing) are opened with
// their default application; every other one is shown in the file manager.
inline constexpr std::array<std::string_view, 4> OPEN_EXTENSIONS = {"xlsx", "xls", "csv", "pdf"};

// A file name split at its last ".": "archive.tar.gz" → "archive.tar" and "gz"; "notes." →
// "notes" and "" (an empty extension, not none); "README" and ".profile" have no extension.
// Bytes that are not UTF-8 are read as U+FFFD.
struct file_name_parts {
  std::string stem;
  std::optional<std::string> extension;
};
[[nodiscard]] file_name_parts split_file_name(const std::filesystem::path& file);

// Where a requested download goes: a name in `folder` after `proposed` ("name.ext", then
// "name (2).ext", "name (3).ext", …, the first name at which nothing exists, neither under the
// name itself nor under its partial name; a link counts as existing, even when its target is
// gone), reserved by creating its partial file (shell::partial_download_path) exclusively: the
// data is written there and takes the name only once complete. `reserved` is false when the
// partial file could not be created for another reason (the folder is missing or not writable):
// `path` is then the name at which that failed, and nothing was created.
struct download_slot {
  std::filesystem::path path;
  bool reserved = false;
};
[[nodiscard]] download_slot reserve_download_path(const std::filesystem::path& folder,
                                                  const std::filesystem::path& proposed);

// The download hook's work. Requested: the destination becomes a reserved name in
// Documents/Norvel (the folder created with its parents), or stays as proposed when the documents
// folder cannot be resolved. Finished and completed: the file is opened or shown, on a task.
void handle_download(shell::app& app, shell::download_event& event);

// The hook as windows carry it: handles the event and lets the download go ahead.
[[nodiscard]] bool handle_download_shim(shell::app& app, shell::window& view, shell::download_event& event);

}  // namespace norvel
