// The application context: fixed values, the application manifest, the default window icon and
// the builder thread.

#include <png.h>
#include <pthread.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "common/map_assets.hpp"
#include "norvel/config/build_settings.hpp"
#include "norvel/config/context.hpp"
#include "norvel/config/icon_image.hpp"

namespace {

using norvel::config::icon_size;
using norvel::shell::asset;
using norvel::shell::image;

using norvel::test::map_assets;

// Encodes an RGBA image as PNG.
std::string encode_png(const image& img) {
  png_image p{};
  p.version = PNG_IMAGE_VERSION;
  p.width = img.width;
  p.height = img.height;
  p.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  EXPECT_NE(png_image_write_to_memory(&p, nullptr, &size, 0, img.rgba.data(), 0, nullptr), 0);
  std::string out(size, '\0');
  EXPECT_NE(png_image_write_to_memory(&p, out.data(), &size, 0, img.rgba.data(), 0, nullptr), 0);
  out.resize(size);
  return out;
}

image solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  image img{w, h, {}};
  for (std::uint32_t i = 0; i < w * h; ++i) img.rgba.insert(img.rgba.end(), px.begin(), px.end());
  return img;
}

std::array<std::uint8_t, 4> pixel(const image& img, std::uint32_t x, std::uint32_t y) {
  const auto* p = &img.rgba[(std::size_t{y} * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::shared_ptr<map_assets> with_icon(const image& img) {
  return std::make_shared<map_assets>("image/png", std::map<std::string, std::string>{{"/icon.png", encode_png(img)}});
}

TEST(Configuration, HoldsTheFixedValues) {
  const auto c = norvel::config::make_configuration();
  EXPECT_EQ(c.product_name, "Norvel");
  EXPECT_EQ(c.main_binary_name, "Norvel");
  EXPECT_EQ(c.identifier, "app.norvel.desktop");
  EXPECT_EQ(c.frontend_dist, "pages/");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/icon.ico"}));
}

TEST(Configuration, UpdaterSettingsAreOneObjectInKeyOrder) {
  const auto& u = norvel::config::make_configuration().updater;
  ASSERT_TRUE(u.is_object());
  std::vector<std::string> keys;
  for (const auto& [k, v] : u.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"endpoints", "pubkey", "windows"}));

  ASSERT_TRUE(u["endpoints"].is_array());
  ASSERT_EQ(u["endpoints"].size(), 1u);
  EXPECT_EQ(u["endpoints"][0], std::string(norvel::config::detail::update_endpoint));
  EXPECT_EQ(u["pubkey"], std::string(norvel::config::detail::update_pubkey));
  EXPECT_EQ(u["windows"], (nlohmann::ordered_json{{"installMode", "quiet"}}));
  EXPECT_EQ(u.dump(), R"({"endpoints":[")" + std::string(norvel::config::detail::update_endpoint) + R"("],"pubkey":")" +
                          std::string(norvel::config::detail::update_pubkey) + R"(","windows":{"installMode":"quiet"}})");
}

TEST(Configuration, BuildSettingsHaveTheirForm) {
  const std::string endpoint(norvel::config::detail::update_endpoint);
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u) << endpoint;
  // Base64 of the 114-byte minisign public-key file: 152 characters, no padding.
  const std::string key(norvel::config::detail::update_pubkey);
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"),
            std::string::npos);
}

TEST(PackageInfo, HoldsTheFixedValues) {
  const auto p = norvel::config::make_package_info();
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->name, "Norvel");
  EXPECT_EQ(p->version, (norvel::semver::version{0, 2, 0, {}, {}}));
  EXPECT_EQ(p->version.to_string(), "0.2.0");
  EXPECT_EQ(p->authors, "");
  EXPECT_EQ(p->description, "Norvel desktop app");
  EXPECT_EQ(p->crate_name, "norvel");
}

TEST(AclTable, HoldsTheApplicationManifestOnly) {
  const auto t = norvel::config::make_acl_table();
  EXPECT_TRUE(t.has_app_manifest);
  EXPECT_TRUE(t.allowed_commands.empty());
  EXPECT_TRUE(t.denied_commands.empty());
  EXPECT_TRUE(t.command_scopes.empty());
  EXPECT_TRUE(t.global_scopes.empty());
  ASSERT_EQ(t.manifests.size(), 1u);
  ASSERT_EQ(t.manifests.begin()->first, "__app-acl__");
  const auto& m = t.manifests.begin()->second;
  EXPECT_FALSE(m.default_set);
  EXPECT_FALSE(m.global_scope_schema);
  EXPECT_TRUE(m.permission_sets.empty());

  struct row {
    const char* id;
    const char* allows;
    const char* denies;
  };
  const std::vector<row> expected = {
      {"allow-app-version", "app_version", nullptr},
      {"allow-close-window", "close_window", nullptr},
      {"allow-is-maximized", "is_maximized", nullptr},
      {"allow-minimize-window", "minimize_window", nullptr},
      {"allow-open-startup-settings", "open_startup_settings", nullptr},
      {"allow-restart-to-update", "restart_to_update", nullptr},
      {"allow-set-unread", "set_unread", nullptr},
      {"allow-toggle-maximize-window", "toggle_maximize_window", nullptr},
      {"allow-update-ready", "update_ready", nullptr},
      {"deny-app-version", nullptr, "app_version"},
      {"deny-close-window", nullptr, "close_window"},
      {"deny-is-maximized", nullptr, "is_maximized"},
      {"deny-minimize-window", nullptr, "minimize_window"},
      {"deny-open-startup-settings", nullptr, "open_startup_settings"},
      {"deny-restart-to-update", nullptr, "restart_to_update"},
      {"deny-set-unread", nullptr, "set_unread"},
      {"deny-toggle-maximize-window", nullptr, "toggle_maximize_window"},
      {"deny-update-ready", nullptr, "update_ready"},
  };
  ASSERT_EQ(m.permissions.size(), expected.size());
  auto it = m.permissions.begin();
  for (const auto& r : expected) {
    SCOPED_TRACE(r.id);
    EXPECT_EQ(it->first, r.id);
    const auto& p = it->second;
    EXPECT_EQ(p.identifier, r.id);
    EXPECT_EQ(p.commands_allow, r.allows ? std::vector<std::string>{r.allows} : std::vector<std::string>{});
    EXPECT_EQ(p.commands_deny, r.denies ? std::vector<std::string>{r.denies} : std::vector<std::string>{});
    EXPECT_FALSE(p.description);
    EXPECT_FALSE(p.scope.allow);
    EXPECT_FALSE(p.scope.deny);
    EXPECT_FALSE(p.platforms);
    EXPECT_FALSE(p.version);
    ++it;
  }
}

TEST(DefaultWindowIcon, SizesBelowOneBecome32) {
  const auto assets = with_icon(solid(64, 64, {10, 20, 30, 255}));
  for (const auto size : {icon_size{0, 0}, icon_size{-5, 0}, icon_size{0, 48}, icon_size{24, -1}}) {
    const auto icon = norvel::config::make_default_window_icon(assets.get(), size);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, size.width < 1 ? 32u : static_cast<std::uint32_t>(size.width));
    EXPECT_EQ(icon->height, size.height < 1 ? 32u : static_cast<std::uint32_t>(size.height));
    EXPECT_EQ(icon->rgba.size(), std::size_t{icon->width} * icon->height * 4);
    EXPECT_EQ(pixel(*icon, icon->width / 2, icon->height / 2), (std::array<std::uint8_t, 4>{10, 20, 30, 255}));
  }
}

TEST(DefaultWindowIcon, NoIconWhenItCannotBeMade) {
  const std::string good = encode_png(solid(4, 4, {1, 2, 3, 255}));
  const std::map<std::string, std::map<std::string, std::string>> cases = {
      {"no icon asset", {{"/splash.html", "<!doctype html>"}}},
      {"empty file", {{"/icon.png", ""}}},
      {"not a PNG", {{"/icon.png", "GIF89a not a png at all"}}},
      {"truncated PNG", {{"/icon.png", good.substr(0, good.size() / 2)}}},
      {"icon under another key", {{"/Icon.png", good}}},
  };
  for (const auto& [name, files] : cases) {
    SCOPED_TRACE(name);
    map_assets assets("image/png", files);
    EXPECT_FALSE(norvel::config::make_default_window_icon(&assets, {32, 32}));
  }
  EXPECT_FALSE(norvel::config::make_default_window_icon(nullptr, {32, 32}));
}

TEST(DefaultWindowIcon, ScalesByAreaAveraging) {
  // Left half red, right half blue: halving keeps the columns pure.
  image halves{4, 4, {}};
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 4; ++x) {
      const std::array<std::uint8_t, 4> px = x < 2 ? std::array<std::uint8_t, 4>{255, 0, 0, 255}
                                                   : std::array<std::uint8_t, 4>{0, 0, 255, 255};
      halves.rgba.insert(halves.rgba.end(), px.begin(), px.end());
    }
  }
  auto icon = norvel::config::make_default_window_icon(with_icon(halves).get(), {2, 2});
  ASSERT_TRUE(icon);
  EXPECT_EQ(pixel(*icon, 0, 0), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
  EXPECT_EQ(pixel(*icon, 1, 1), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));

  // A black/white checkerboard averages to mid grey.
  image checker{2, 2, {0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 255}};
  icon = norvel::config::make_default_window_icon(with_icon(checker).get(), {1, 1});
  ASSERT_TRUE(icon);
  EXPECT_EQ(pixel(*icon, 0, 0), (std::array<std::uint8_t, 4>{128, 128, 128, 255}));

  // A transparent (black) pixel lowers the alpha but does not darken the opaque white ones.
  image edge{2, 2, {0, 0, 0, 0, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255}};
  icon = norvel::config::make_default_window_icon(with_icon(edge).get(), {1, 1});
  ASSERT_TRUE(icon);
  EXPECT_EQ(pixel(*icon, 0, 0), (std::array<std::uint8_t, 4>{255, 255, 255, 191}));

  // The colour of a fully transparent pixel does not bleed into its neighbour.
  image bleed{2, 1, {255, 0, 0, 0, 0, 0, 255, 255}};
  icon = norvel::config::make_default_window_icon(with_icon(bleed).get(), {1, 1});
  ASSERT_TRUE(icon);
  EXPECT_EQ(pixel(*icon, 0, 0), (std::array<std::uint8_t, 4>{0, 0, 255, 128}));

  // Non-integral ratio: 3 -> 2 splits the middle pixel between both outputs.
  image row{3, 1, {0, 0, 0, 255, 90, 90, 90, 255, 180, 180, 180, 255}};
  icon = norvel::config::make_default_window_icon(with_icon(row).get(), {2, 1});
  ASSERT_TRUE(icon);
  EXPECT_EQ(pixel(*icon, 0, 0), (std::array<std::uint8_t, 4>{30, 30, 30, 255}));
  EXPECT_EQ(pixel(*icon, 1, 0), (std::array<std::uint8_t, 4>{150, 150, 150, 255}));

  // Same size: the decoded pixels unchanged; rows stay top to bottom.
  image top{1, 2, {1, 2, 3, 4, 5, 6, 7, 8}};
  icon = norvel::config::make_default_window_icon(with_icon(top).get(), {1, 2});
  ASSERT_TRUE(icon);
  EXPECT_EQ(*icon, top);
}

TEST(WindowIconSizes, EverySideIsTheEmbeddedIconScaledAsTheDefaultIcon) {
  // Left half red, right half blue, with a transparent top row: scaled, each size keeps them.
  image source{256, 256, {}};
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      const std::array<std::uint8_t, 4> px = y == 0    ? std::array<std::uint8_t, 4>{0, 0, 0, 0}
                                             : x < 128 ? std::array<std::uint8_t, 4>{255, 0, 0, 255}
                                                       : std::array<std::uint8_t, 4>{0, 0, 255, 255};
      source.rgba.insert(source.rgba.end(), px.begin(), px.end());
    }
  }
  const auto assets = with_icon(source);
  const auto icons = norvel::config::make_window_icon_sizes(assets.get(), norvel::config::window_icon_sides);
  ASSERT_EQ(icons.size(), std::size(norvel::config::window_icon_sides));
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const std::uint32_t side = norvel::config::window_icon_sides[i];
    SCOPED_TRACE(side);
    EXPECT_EQ(icons[i].width, side);
    EXPECT_EQ(icons[i].height, side);
    EXPECT_EQ(icons[i], norvel::config::make_default_window_icon(assets.get(), {int(side), int(side)}));
    EXPECT_EQ(pixel(icons[i], 0, side - 1), (std::array<std::uint8_t, 4>{255, 0, 0, 255}));
    EXPECT_EQ(pixel(icons[i], side - 1, side - 1), (std::array<std::uint8_t, 4>{0, 0, 255, 255}));
    EXPECT_LT(pixel(icons[i], 0, 0)[3], 255);
  }
  EXPECT_EQ(icons.back(), source);  // the embedded size itself, unchanged

  // Sides that are no icon size are left out; without a usable icon there are none.
  const std::uint32_t odd[] = {0, 48, norvel::config::max_icon_side + 1};
  const auto some = norvel::config::make_window_icon_sizes(assets.get(), odd);
  ASSERT_EQ(some.size(), 1u);
  EXPECT_EQ(some[0].width, 48u);
  map_assets none("image/png", std::map<std::string, std::string>{{"/icon.png", "not a png"}});
  EXPECT_TRUE(norvel::config::make_window_icon_sizes(&none, norvel::config::window_icon_sides).empty());
  EXPECT_TRUE(norvel::config::make_window_icon_sizes(nullptr, norvel::config::window_icon_sides).empty());
}

TEST(BuildAppContext, AssemblesEveryPart) {
  const auto assets = with_icon(solid(16, 16, {200, 100, 50, 255}));
  const auto ctx = norvel::config::run_context_builder(assets, {0, 0});
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->config.identifier, "app.norvel.desktop");
  EXPECT_EQ(ctx->assets, assets);  // stored unchanged
  ASSERT_TRUE(ctx->default_window_icon);
  EXPECT_EQ(ctx->default_window_icon->width, 32u);
  EXPECT_EQ(ctx->default_window_icon->height, 32u);
  std::vector<std::uint32_t> sides;
  for (const auto& icon : ctx->default_window_icon_sizes) sides.push_back(icon.width);
  EXPECT_EQ(sides, (std::vector<std::uint32_t>{16, 24, 32, 48, 64, 128, 256}));
  EXPECT_EQ(ctx->package.version.to_string(), "0.2.0");
  EXPECT_EQ(ctx->acl.manifests.at("__app-acl__").permissions.size(), 18u);

  const auto without_icon =
      norvel::config::run_context_builder(std::make_shared<map_assets>(std::map<std::string, asset>{}), {32, 32});
  ASSERT_TRUE(without_icon) << without_icon.error().message;
  EXPECT_FALSE(without_icon->default_window_icon);
  EXPECT_TRUE(without_icon->default_window_icon_sizes.empty());
}

TEST(BuildAppContext, RunsOnAThreadWithAnEightMebibyteStack) {
  // A table whose lookups record the stack size of the thread that asks.
  struct probe : norvel::shell::asset_table {
    mutable std::size_t stack = 0;
    mutable bool other_thread = false;
    pthread_t caller = pthread_self();
    std::optional<asset> get(std::string_view) const override {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
      }
      other_thread = pthread_equal(pthread_self(), caller) == 0;
      return std::nullopt;
    }
    std::vector<std::string> keys() const override { return {}; }
  };
  // Make the process default differ from 8 MiB, so that only an explicit stack size passes.
  pthread_attr_t saved, small;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  ASSERT_EQ(pthread_attr_init(&small), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&small, 1024 * 1024), 0);
  ASSERT_EQ(pthread_setattr_default_np(&small), 0);
  const auto p = std::make_shared<probe>();
  const bool built = norvel::config::run_context_builder(p, {32, 32}).has_value();
  EXPECT_EQ(pthread_setattr_default_np(&saved), 0);
  pthread_attr_destroy(&small);
  pthread_attr_destroy(&saved);
  ASSERT_TRUE(built);
  EXPECT_TRUE(p->other_thread);
  EXPECT_EQ(p->stack, 8u * 1024u * 1024u);
}

}  // namespace
