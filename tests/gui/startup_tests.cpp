// Start-up of the real program without a display.
#include <gtest/gtest.h>

// Options are written as designated initializers naming only what a case changes.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "support/fixtures.hpp"

namespace {

TEST(Startup, WithoutADisplaySaysSoAndExits101) {
  velmoran_test::TempDir home;
  const auto result =
      velmoran_test::run_program({velmoran_test::program_path().string()},
                                 {.env = {{"DISPLAY", ""},
                                          {"WAYLAND_DISPLAY", ""},
                                          {"GDK_BACKEND", "x11"},
                                          {"XDG_DATA_HOME", (home / "data").string()},
                                          {"XDG_CACHE_HOME", (home / "cache").string()}}});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.out, "");
  EXPECT_TRUE(result.err.starts_with("velmoran-access: cannot open the window: no display found"))
      << result.err;
  EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  EXPECT_TRUE(result.err.ends_with("\n"));
}

// Without a thread to be had, the window's start says so and ends with the
// window's failure status, before the toolkit and the web engine load (they
// would end the process abruptly).
TEST(Startup, WithoutThreadsSaysSoAndExits101) {
  velmoran_test::TempDir home;
  auto env = velmoran_test::fault_environment(
      {{"VELMORAN_FAULT_CALL", "thread"}, {"VELMORAN_FAULT_AT", "1"}});
  env.insert(env.end(), {{"DISPLAY", ""},
                         {"WAYLAND_DISPLAY", ""},
                         {"XDG_DATA_HOME", (home / "data").string()},
                         {"XDG_CACHE_HOME", (home / "cache").string()}});
  const auto result =
      velmoran_test::run_program({velmoran_test::program_path().string()}, {.env = env});
  EXPECT_EQ(result.status, 101);
  EXPECT_EQ(result.err, "velmoran-access: unable to create thread with 8MiB stack\n");
}

}  // namespace
