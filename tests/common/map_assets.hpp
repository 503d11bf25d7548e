// An asset table over a map from key to file, for tests that hand embedded files to the shell or
// to the context builder. Any thread (nothing changes after construction).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "norvel/shell/context.hpp"

namespace norvel::test {

class map_assets final : public shell::asset_table {
 public:
  explicit map_assets(std::map<std::string, shell::asset> files) : files_(std::move(files)) {}
  // Files of one content type, given by their bytes.
  map_assets(std::string_view content_type, const std::map<std::string, std::string>& bytes) {
    for (const auto& [key, content] : bytes) files_.emplace(key, shell::asset{std::string(content_type), content});
  }

  std::optional<shell::asset> get(std::string_view key) const override {
    const auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (const auto& [key, file] : files_) out.push_back(key);
    return out;
  }

 private:
  std::map<std::string, shell::asset> files_;
};

}  // namespace norvel::test
