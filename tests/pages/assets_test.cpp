// The embedded table against the source files: byte-for-byte contents, content types, key order,
// path lookup with queries, and paths that are not in the table.
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "norvel/pages/assets.hpp"
#include "norvel/pages/detail/table.hpp"

namespace {

// EXPECT rather than ASSERT, because ASSERT can only return from a void function. A missing file
// yields an empty string, so the byte comparison also fails.
std::string read_source(const std::string& name) {
  std::ifstream in(std::filesystem::path(NORVEL_PAGES_DIR) / name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The keys must come back in exactly this order, not just as the same set.
TEST(EmbeddedAssets, KeysInTableOrder) {
  EXPECT_EQ(norvel::pages::embedded_assets()->keys(),
            (std::vector<std::string>{"/offline.html", "/splash.html", "/icon.png"}));
}

TEST(EmbeddedAssets, EachKeyDecompressesToItsSourceFile) {
  struct row {
    const char* key;
    const char* file;
    const char* type;
  };
  // Each row ties a table key to its source file and content type. The bytes are compared whole
  // against the file on disk.
  for (const row r : {row{"/offline.html", "offline.html", "text/html; charset=utf-8"},
                      row{"/splash.html", "splash.html", "text/html; charset=utf-8"},
                      row{"/icon.png", "icon.png", "image/png"}}) {
    SCOPED_TRACE(r.key);
    const auto a = norvel::pages::embedded_assets()->get(r.key);
    // On failure, ASSERT leaves the whole test, so the remaining rows go unchecked.
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->content_type, r.type);
    EXPECT_TRUE(a->bytes == read_source(r.file));
  }
}

TEST(EmbeddedAssets, PagesAreCompressedAndThePictureIsStored) {
  // These are the raw stored streams, before decompression; `size` is the decompressed length.
  for (const auto& e : norvel::pages::detail::stored_entries()) {
    SCOPED_TRACE(std::string(e.key));
    if (e.content_type == "image/png") {
      // One uncompressed meta-block: a 3-byte header and a 1-byte empty last block around the data.
      EXPECT_EQ(e.stream.size(), e.size + 4);
    } else {
      // Text pages must shrink below half. For example, a 10000-byte page needs a stream under
      // 5000 bytes.
      EXPECT_LT(e.stream.size(), e.size / 2);
    }
  }
}

TEST(EmbeddedAssets, PathLookup) {
  struct row {
    const char* path;
    const char* key;  // nullptr: not found
  };
  // Only an exact key followed by an optional query matches. Case, a trailing slash, a doubled
  // slash, percent escapes and dot segments all miss the table.
  for (const row r : {
           row{"/offline.html", "/offline.html"},
           row{"/offline.html?to=https%3A%2F%2Fexample.test%2F&lang=en", "/offline.html"},
           row{"/offline.html?", "/offline.html"},
           row{"/splash.html", "/splash.html"},
           row{"/splash.html?x=1", "/splash.html"},
           row{"/icon.png", "/icon.png"},
           row{"/", nullptr},
           row{"", nullptr},
           row{"?/icon.png", nullptr},
           row{"/index.html", nullptr},
           row{"offline.html", nullptr},
           row{"/Offline.html", nullptr},
           row{"/offline.html/", nullptr},
           row{"//offline.html", nullptr},
           row{"/offline.htm", nullptr},
           row{"/icon.png%00", nullptr},
           row{"/pages/icon.png", nullptr},
           row{"/../icon.png", nullptr},
       }) {
    SCOPED_TRACE(r.path);
    const auto found = norvel::pages::lookup_path(r.path);
    if (r.key == nullptr) {
      EXPECT_FALSE(found.has_value());
      // For missing paths, the lower-level lookup by key must agree that nothing is there.
      EXPECT_FALSE(norvel::pages::detail::find_entry(norvel::pages::path_key(r.path)).has_value());
    } else {
      ASSERT_TRUE(found.has_value());
      EXPECT_TRUE(found->bytes == norvel::pages::embedded_assets()->get(r.key)->bytes);
    }
  }
  // get() compares keys exactly: a query is the server's to strip.
  EXPECT_FALSE(norvel::pages::embedded_assets()->get("/offline.html?lang=en").has_value());
}

TEST(EmbeddedAssets, IconIsRgbaNonInterlaced256Square) {
  const auto png = norvel::pages::embedded_assets()->get("/icon.png")->bytes;
  // 33 bytes cover the 8-byte PNG signature, the 4-byte chunk length, the 4-byte "IHDR" type, its
  // 13 data bytes and the 4-byte CRC. Every offset read below lies inside that span.
  ASSERT_GT(png.size(), 33u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG stores integers big-endian, so the first byte is the most significant.
  const auto be32 = [&](std::size_t at) {
    return (std::uint32_t(std::uint8_t(png[at])) << 24) | (std::uint32_t(std::uint8_t(png[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(png[at + 2])) << 8) | std::uint32_t(std::uint8_t(png[at + 3]));
  };
  EXPECT_EQ(be32(16), 256u);  // width
  EXPECT_EQ(be32(20), 256u);  // height
  EXPECT_EQ(png[24], 8);      // bit depth
  EXPECT_EQ(png[25], 6);      // colour type: RGBA
  EXPECT_EQ(png[28], 0);      // no interlace
}

}  // namespace
