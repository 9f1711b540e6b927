// Window work as the channels do it: from worker threads, while the GUI thread is busy with
// the window's own moves.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config_store.hpp"
#include "session_support.hpp"
#include "shell/shell.hpp"
#include "windows/layout.hpp"
#include "windows/windows.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::pump_until;

constexpr char kPage[] = "<!doctype html><html><body>page</body></html>";

// A hung GUI thread would hang the test with it: end the process with a failure instead.
class HangGuard {
 public:
  explicit HangGuard(const char* what) : what_(what) {
    thread_ = std::thread([this] {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait_for(lock, 120s, [this] { return done_; })) {
        std::fprintf(stderr, "FAILED: %s did not finish: the GUI thread is stuck\n", what_);
        std::fflush(stderr);
        _exit(1);
      }
    });
  }
  ~HangGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

 private:
  const char* what_;
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

class WindowsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::start_test_shell();
    testing::set_test_page("src/renderer/setup/index.html", kPage);
    testing::set_test_page("src/renderer/overlay/index.html", kPage);
    app_ = testing::make_test_app(true);
  }
  void TearDown() override { testing::close_all_windows(); }

  AppState& app() { return *app_->state; }

  std::shared_ptr<testing::TestApp> app_;
};

TEST_F(WindowsSession, LayoutChangesFromAWorkerWhileTheOverlayMoves) {
  ASSERT_TRUE(open_overlay_window(app()));
  ASSERT_TRUE(pump_until([] { return shell::window_inner_size(kOverlayLabel).has_value(); }));
  HangGuard guard("layout changes while the overlay moves");

  std::atomic<bool> working{true};
  // Moves keep arriving at the GUI thread, each one handled by the overlay's event handler.
  // The next move waits until a configure event has been handled since the last: the GUI
  // thread handles one display event per turn, so a mover paced by its calls alone piled up
  // events faster than they were handled, and the backlog outlasted the test.
  std::atomic<int> configures{0};
  const guint configure_signal = g_signal_lookup("configure-event", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(
      configure_signal, 0,
      [](GSignalInvocationHint*, guint, const GValue*, gpointer count) -> gboolean {
        ++*static_cast<std::atomic<int>*>(count);
        return TRUE;
      },
      &configures, nullptr);
  auto mover = std::async(std::launch::async, [&] {
    for (int i = 0; working; ++i) {
      const int before = configures.load();
      shell::set_window_position(kOverlayLabel, {100.0 + i % 50, 30.0 + i % 20});
      (void)shell::window_outer_position(kOverlayLabel);
      while (working && configures.load() == before) std::this_thread::sleep_for(1ms);
    }
  });
  auto work = std::async(std::launch::async, [&] {
    const Json region{{"x", 10}, {"y", 20}, {"width", 300}, {"height", 200}};
    for (int round = 0; round < 60; ++round) {
      set_transcript_panel_open(app(), true);
      set_transcript_panel_open(app(), false);
      set_overlay_expanded(app(), round % 2 == 0);
      enter_region_capture(app(), region);
      exit_region_capture(app());
    }
  });
  bool finished = pump_until([&] { return work.wait_for(0s) == std::future_status::ready; });
  working = false;
  ASSERT_TRUE(pump_until([&] { return mover.wait_for(0s) == std::future_status::ready; }));
  g_signal_remove_emission_hook(configure_signal, hook);
  ASSERT_TRUE(finished);
  work.get();
  {
    std::lock_guard lock(app().transcript_panel_width_lock);
    EXPECT_EQ(app().transcript_panel_width, 0);
  }
  std::lock_guard lock(app().region_capture_bounds_lock);
  EXPECT_FALSE(app().region_capture_bounds);
}

// Two callers at once (two start calls, the tray and a page) both get the one window.
TEST_F(WindowsSession, OpeningFromTwoCallersAtOnceGivesBothTheWindow) {
  HangGuard guard("opening windows from two callers");
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    std::promise<void> go;
    std::shared_future<void> start = go.get_future().share();
    auto open_both = [&] {
      start.wait();
      auto overlay = open_overlay_window(app());
      bool setup = open_setup_window(app());
      return std::pair{overlay, setup};
    };
    auto a = std::async(std::launch::async, open_both);
    auto b = std::async(std::launch::async, open_both);
    go.set_value();
    ASSERT_TRUE(pump_until([&] {
      return a.wait_for(0s) == std::future_status::ready &&
             b.wait_for(0s) == std::future_status::ready;
    }));
    auto [overlay_a, setup_a] = a.get();
    auto [overlay_b, setup_b] = b.get();
    ASSERT_TRUE(overlay_a && overlay_b);
    EXPECT_NE(overlay_a->just_created, overlay_b->just_created);
    EXPECT_TRUE(setup_a && setup_b);
    EXPECT_EQ(shell::window_labels().size(), 2u);
    testing::close_all_windows();
  }
}

// Counts writes of the settings file: each one renames a temporary file of its own name over
// it (the kernel would merge the identical events of the target's name).
class SettingsWrites {
 public:
  explicit SettingsWrites(const std::filesystem::path& dir)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, dir.c_str(), IN_MOVED_FROM);
  }
  ~SettingsWrites() { close(fd_); }
  int count() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return count_;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        std::string name = e->len ? e->name : "";
        if (name.starts_with("vantrelo-config.") && name.ends_with(".tmp")) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

 private:
  int fd_;
  int count_ = 0;
};

TEST_F(WindowsSession, ABurstOfOverlayMovesIsWrittenOnceSettled) {
  ConfigStore& config = *app().config;
  ASSERT_TRUE(open_overlay_window(app()));
  auto stored_at = [&](double x, double y) {
    Json b = get_config_value(config, "overlayBounds");
    return b.is_object() && b["x"] == Json(x) && b["y"] == Json(y);
  };
  ASSERT_TRUE(pump_until([&] { return stored_at(240, 24); }));
  testing::pump_for(1500ms);  // anything still waiting from the first placement is written

  SettingsWrites writes(config.path().parent_path());
  constexpr int kMoves = 40;
  // As a drag does: one move after the other, each one reaching the window. A busy machine
  // may stretch a move past the half second after which the settled place is written: such a
  // pause allows one more write.
  const int pauses = testing::on_worker([] {
    int long_gaps = 0;
    auto last = std::chrono::steady_clock::now();
    for (int i = 1; i <= kMoves; ++i) {
      const shell::Point to{100.0 + 5 * i, 50};
      shell::set_window_position(kOverlayLabel, to);
      for (int tries = 0; tries < 2000; ++tries) {
        auto at = shell::window_outer_position(kOverlayLabel);
        if (at && at->x == to.x && at->y == to.y) break;
        std::this_thread::sleep_for(1ms);
      }
      const auto now = std::chrono::steady_clock::now();
      if (now - last >= 400ms) ++long_gaps;
      last = now;
    }
    return long_gaps;
  });
  // The last place is kept, written a few times at most rather than once per move.
  ASSERT_TRUE(pump_until([&] { return stored_at(100.0 + 5 * kMoves, 50); }))
      << get_config_value(config, "overlayBounds");
  testing::pump_for(1500ms);
  EXPECT_GE(writes.count(), 1);
  EXPECT_LE(writes.count(), kMoves / 4 + pauses) << pauses << " moves took 400 ms or more";
}

// The page opens and closes the column faster than the window system applies each resize, and
// its calls run on threads of their own: every change starts from the size last asked for.
TEST_F(WindowsSession, ColumnAndPanelChangesInQuickSuccessionEndAtTheLastOnesSize) {
  ASSERT_TRUE(open_overlay_window(app()));
  ASSERT_TRUE(pump_until([] { return shell::window_inner_size(kOverlayLabel).has_value(); }));
  auto width = [] { return shell::window_inner_size(kOverlayLabel)->width; };
  auto height = [] { return shell::window_inner_size(kOverlayLabel)->height; };
  testing::pump_for(1500ms);
  const double base = width();
  // Reaches the size, then keeps it once everything asked for has been applied.
  auto settles_at = [&](double w, std::optional<double> h = std::nullopt) {
    auto right = [&] { return width() == w && (!h || height() == *h); };
    if (!pump_until(right)) return false;
    testing::pump_for(1500ms);
    return right();
  };

  const struct {
    const char* name;
    std::vector<bool> opens;
  } cases[] = {
      {"open", {true}},
      {"close", {false}},
      {"open, close, open", {true, false, true}},
      {"close, open, close", {false, true, false}},
      {"open twice, then close", {true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::on_worker([&] {
      for (bool open : c.opens) EXPECT_TRUE(set_transcript_panel_open(app(), open) || !open);
      return 0;
    });
    EXPECT_TRUE(settles_at(base + (c.opens.back() ? TRANSCRIPT_PANEL_WIDTH : 0))) << width();
  }

  // Collapsing the panel closes the column: both calls at once, from two threads.
  testing::on_worker([&] {
    set_overlay_expanded(app(), true);
    return set_transcript_panel_open(app(), true);
  });
  ASSERT_TRUE(settles_at(base + TRANSCRIPT_PANEL_WIDTH, OVERLAY_EXPANDED_HEIGHT));
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto close = std::async(std::launch::async, [&] { set_transcript_panel_open(app(), false); });
    auto collapse = std::async(std::launch::async, [&] { set_overlay_expanded(app(), false); });
    ASSERT_TRUE(pump_until([&] {
      return close.wait_for(0s) == std::future_status::ready &&
             collapse.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_TRUE(settles_at(base, OVERLAY_BAR_HEIGHT)) << width() << " x " << height();
    testing::on_worker([&] {
      set_overlay_expanded(app(), true);
      return set_transcript_panel_open(app(), true);
    });
    ASSERT_TRUE(settles_at(base + TRANSCRIPT_PANEL_WIDTH, OVERLAY_EXPANDED_HEIGHT));
  }
}

// The window applies an ask only when the GUI thread runs its loop again. A GUI thread busy
// elsewhere for longer than asks are held (here the test itself, between two calls made on
// it) still shows the size from before the first ask; the second is built on the first.
TEST_F(WindowsSession, AnExpandAndAColumnAskedAcrossABusyGuiThreadBothHold) {
  ASSERT_TRUE(open_overlay_window(app()));
  ASSERT_TRUE(pump_until([] { return shell::window_inner_size(kOverlayLabel).has_value(); }));
  testing::pump_for(1500ms);
  const double base = shell::window_inner_size(kOverlayLabel)->width;
  ASSERT_TRUE(shell::on_gui_thread());

  set_overlay_expanded(app(), true);
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(set_transcript_panel_open(app(), true));

  auto right = [&] {
    auto size = shell::window_inner_size(kOverlayLabel);
    return size->width == base + TRANSCRIPT_PANEL_WIDTH && size->height == OVERLAY_EXPANDED_HEIGHT;
  };
  EXPECT_TRUE(pump_until(right));
  testing::pump_for(1500ms);
  auto size = shell::window_inner_size(kOverlayLabel);
  EXPECT_TRUE(right()) << size->width << " x " << size->height;
}

}  // namespace
}  // namespace vantrelo
