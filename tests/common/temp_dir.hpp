// A fresh folder under the system's temporary folder, removed with everything in it when the
// object goes: the scratch space of tests and benchmarks. Any thread; one owner.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace norvel::test {

class temp_dir {
 public:
  // Makes "norvel-<tag>-XXXXXX" with a unique ending; throws std::runtime_error when it cannot.
  explicit temp_dir(std::string_view tag = "test") {
    auto pattern = (std::filesystem::temp_directory_path() / ("norvel-" + std::string(tag) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
  }
  ~temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace norvel::test
