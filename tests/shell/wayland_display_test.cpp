// The primary display on a real Wayland compositor (headless sway, started by
// tests/capture/wayland_session.sh), where GTK reports no primary monitor.
#include <gtest/gtest.h>

#include <cstdlib>

#include "ipc/channel_table.hpp"
#include "ipc/dispatch.hpp"
#include "shell/shell.hpp"

namespace vantrelo {
namespace {

TEST(WaylandDisplay, TheFirstMonitorStandsInForThePrimaryOne) {
  ASSERT_NE(std::getenv("WAYLAND_DISPLAY"), nullptr) << "run under wayland_session.sh";
  ASSERT_TRUE(shell::init());
  auto reply = dispatch_channel(channel_table(), nullptr, "overlay", "vantrelo:getPrimaryDisplay",
                                Json::array());
  ASSERT_TRUE(reply.ok()) << reply.error();
  // The session's one output: 1280 x 800 at (0, 0), scale 1.
  Json rect{{"height", 800.0}, {"width", 1280.0}, {"x", 0.0}, {"y", 0.0}};
  EXPECT_EQ(*reply, (Json{{"bounds", rect}, {"scaleFactor", 1.0}, {"workArea", rect}}));
}

}  // namespace
}  // namespace vantrelo
