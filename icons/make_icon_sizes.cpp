// Build tool: makes the installed icons from the embedded application icon.
//   make_icon_sizes <icon.png> <hicolor-folder> <icon-name>
// Writes <hicolor-folder>/<n>x<n>/apps/<icon-name>.png for every size of the window icons, scaled
// by area averaging as the window icons are, so the desktop shows the same pixels as the window.
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <system_error>

#include "norvel/config/context.hpp"
#include "norvel/config/icon_image.hpp"
#include "norvel/posix/files.hpp"

namespace {

// The embedded icon is a few tens of kilobytes; anything far larger is not it.
constexpr std::size_t max_input_bytes = 16u * 1024u * 1024u;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: make_icon_sizes <icon.png> <hicolor-folder> <icon-name>\n";
    return 2;
  }
  const std::filesystem::path input = argv[1], folder = argv[2];
  const std::string name = argv[3];
  const auto bytes = norvel::posix::read_regular_file(input, max_input_bytes);
  if (!bytes) {
    std::cerr << "make_icon_sizes: cannot read " << input << "\n";
    return 1;
  }
  const auto icon = norvel::config::decode_png(*bytes);
  if (!icon) {
    std::cerr << "make_icon_sizes: " << input << " is not a usable PNG picture\n";
    return 1;
  }
  for (const std::uint32_t side : norvel::config::window_icon_sides) {
    const auto png = norvel::config::encode_png(norvel::config::scale_area(*icon, side, side));
    if (!png) {
      std::cerr << "make_icon_sizes: cannot encode the " << side << "x" << side << " icon\n";
      return 1;
    }
    const auto apps = folder / (std::to_string(side) + "x" + std::to_string(side)) / "apps";
    std::error_code ec;
    std::filesystem::create_directories(apps, ec);
    if (ec) {
      std::cerr << "make_icon_sizes: cannot create " << apps << ": " << ec.message() << "\n";
      return 1;
    }
    const auto file = apps / (name + ".png");
    if (auto written = norvel::posix::write_file_atomically(file, *png); !written) {
      std::cerr << "make_icon_sizes: " << written.error().step << " " << file << ": "
                << std::strerror(written.error().code) << "\n";
      return 1;
    }
  }
  return 0;
}
