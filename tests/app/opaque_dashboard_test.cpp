// DESKTOP_URL=file:///C:/dash/index.html: a dashboard address whose origin is opaque.
#include <fstream>

#include "fixture.hpp"
#include "norvel/app/addresses.hpp"
#include "norvel/app/last_path.hpp"
#include "norvel/app/navigation.hpp"

namespace norvel::test {
namespace {

TEST(OpaqueDashboard, NothingMatchesTheDashboardOrigin) {
  ASSERT_EQ(DASHBOARD_URL().href(), "file:///C:/dash/index.html");
  harness h;
  auto main = h.setup_and_open_main();
  ASSERT_TRUE(main);
  EXPECT_EQ(main->options().url.value, "file:///C:/dash/index.html");
  EXPECT_FALSE(allow_navigation(h.app(), DASHBOARD_URL()));
  EXPECT_TRUE(h.app().fake_opener().urls().empty());

  // Nothing is ever saved, and a file is never used.
  main->set_url(DASHBOARD_URL());
  save_last_path(h.app(), *main);
  EXPECT_FALSE(std::filesystem::exists(h.config_dir() / "last-path.txt"));
  std::filesystem::create_directories(h.config_dir());
  std::ofstream(h.config_dir() / "last-path.txt") << "/orders";
  EXPECT_EQ(load_last_path(h.app()).href(), "file:///C:/dash/index.html");

  // The capability's pattern "null/*" grants the dashboard page nothing.
  auto r = h.app().invoke_from_page(main, "app_version", nlohmann::json::object(), DASHBOARD_URL());
  EXPECT_TRUE(r->settled());
  EXPECT_FALSE(r->resolved());
}

}  // namespace
}  // namespace norvel::test
