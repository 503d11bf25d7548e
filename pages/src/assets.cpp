// The embedded asset table: decompresses the build's Brotli streams on request.
#include "norvel/pages/assets.hpp"

#include <brotli/decode.h>

#include <string>
#include <vector>

#include "norvel/pages/detail/table.hpp"

namespace norvel::pages {
namespace {

// The decompressed bytes of a stored entry; nullopt when the stream does not decode to exactly
// the size recorded at build time.
std::optional<std::string> decompress(const detail::stored_entry& entry) {
  // `decoded` is in/out: it carries the buffer's capacity in and the count written out. A stream
  // longer than the recorded size fails to decode; a shorter one is caught by the size comparison.
  std::string out(entry.size, '\0');
  std::size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(entry.stream.size(), entry.stream.data(), &decoded,
                                              reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size) return std::nullopt;
  return out;
}

class embedded_table final : public shell::asset_table {
 public:
  // Each call decompresses afresh and returns its own copy; nothing is cached.
  std::optional<shell::asset> get(std::string_view key) const override {
    // `find_entry` matches the key exactly, so request paths with a query or fragment must go
    // through `path_key` first.
    const auto index = detail::find_entry(key);
    if (!index) return std::nullopt;
    const auto& entry = detail::stored_entries()[*index];
    auto bytes = decompress(entry);
    if (!bytes) return std::nullopt;
    return shell::asset{std::string(entry.content_type), std::move(*bytes)};
  }

  std::vector<std::string> keys() const override {
    std::vector<std::string> out;
    for (const auto& entry : detail::stored_entries()) out.emplace_back(entry.key);
    return out;
  }
};

}  // namespace

std::shared_ptr<const shell::asset_table> embedded_assets() {
  // A function-local static is initialised once, even under concurrent first calls, and every
  // caller shares that instance.
  static const std::shared_ptr<const shell::asset_table> table = std::make_shared<const embedded_table>();
  return table;
}

std::string_view path_key(std::string_view path_with_query) noexcept {
  // The cut is at the first '?' or '#'. With neither present, `find_first_of` gives npos and the
  // whole path is kept. Example: "/offline.html?to=x#y" gives "/offline.html".
  return path_with_query.substr(0, path_with_query.find_first_of("?#"));
}

std::optional<shell::asset> lookup_path(const shell::asset_table& table, std::string_view path_with_query) {
  return table.get(path_key(path_with_query));
}

std::optional<shell::asset> lookup_path(std::string_view path_with_query) {
  return lookup_path(*embedded_assets(), path_with_query);
}

}  // namespace norvel::pages
