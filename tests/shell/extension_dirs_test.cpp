// Where the shell looks for its web process extension: an installed program only in its own
// tree, a program of the build also in the build's output folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "norvel/shell/gtk/services.hpp"

namespace norvel::shell::gtk::services {
namespace {

using paths = std::vector<std::filesystem::path>;

TEST(extension_dirs, only_a_program_inside_the_build_tree_falls_back_on_the_build) {
  const std::filesystem::path tree = "/src/norvel/build-app", output = "/src/norvel/build-app/web-extension";
  struct lookup_case {
    const char* what;
    std::filesystem::path exe_dir;
    paths expected;
  };
  const lookup_case cases[] = {
      {"the build's own program",
       "/src/norvel/build-app/src",
       {"/src/norvel/build-app/src/web-extension", "/src/norvel/build-app/lib/norvel/web-extension", output}},
      {"a test program deeper in the build",
       "/src/norvel/build-app/tests/e2e",
       {"/src/norvel/build-app/tests/e2e/web-extension", "/src/norvel/build-app/tests/lib/norvel/web-extension",
        output}},
      {"an installed program",
       "/home/user/.local/bin",
       {"/home/user/.local/bin/web-extension", "/home/user/.local/lib/norvel/web-extension"}},
      {"a build folder whose name only begins like the build's",
       "/src/norvel/build-app2/src",
       {"/src/norvel/build-app2/src/web-extension", "/src/norvel/build-app2/lib/norvel/web-extension"}},
      {"the folder that holds the build",
       "/src/norvel",
       {"/src/norvel/web-extension", "/src/lib/norvel/web-extension"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoke_bridge::extension_dirs(c.exe_dir, tree, output), c.expected) << c.what;
  }
  // A build tree given with a trailing separator is the same tree.
  EXPECT_EQ(invoke_bridge::extension_dirs("/src/norvel/build-app/src", "/src/norvel/build-app/", output).back(),
            output);
  // Without a build tree (or an executable folder) there is nothing of the build to fall back on.
  EXPECT_EQ(invoke_bridge::extension_dirs("/src/norvel/build-app/src", "", "").size(), 2u);
  EXPECT_TRUE(invoke_bridge::extension_dirs("", tree, output).empty());
}

}  // namespace
}  // namespace norvel::shell::gtk::services
