/*
 * Gets a monitor's scale factor by running the GDK lookup on the default main context while the
 * caller blocks for up to three seconds. Caller and callback share ownership of one query object,
 * so a callback that runs after the caller gave up still writes to live memory. The result travels
 * back under the query's mutex.
 */
#include "capture/gui_scale.hpp"

#include <gdk/gdk.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "util/handoff.hpp"

namespace vantrelo::capture {
namespace {

struct ScaleQuery {
  int x, y, width, height;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
  std::optional<double> scale;
};

std::optional<double> scale_on_gui_thread(const ScaleQuery& q) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  const int n = gdk_display_get_n_monitors(display);
  const int cx = q.x + q.width / 2;
  const int cy = q.y + q.height / 2;
  GdkMonitor* containing = nullptr;
  for (int i = 0; i < n; ++i) {
    GdkMonitor* m = gdk_display_get_monitor(display, i);
    GdkRectangle g;
    gdk_monitor_get_geometry(m, &g);
    // A 1920x1080 monitor at scale 2 is compared as 3840x2160.
    const int s = gdk_monitor_get_scale_factor(m);
    // GDK geometry is logical; the caller's rectangle is in device pixels.
    if (g.x * s == q.x && g.y * s == q.y && g.width * s == q.width && g.height * s == q.height)
      return s;
    // The first monitor holding the centre is a fallback; the loop goes on because a later one may
    // match exactly.
    if (!containing && cx >= g.x * s && cx < (g.x + g.width) * s && cy >= g.y * s &&
        cy < (g.y + g.height) * s)
      containing = m;
  }
  if (!containing) containing = gdk_display_get_primary_monitor(display);
  if (!containing && n > 0) containing = gdk_display_get_monitor(display, 0);
  if (!containing) return std::nullopt;
  return gdk_monitor_get_scale_factor(containing);
}

gboolean run_query(gpointer data) {
  take_over(data);
  auto& q = **static_cast<std::shared_ptr<ScaleQuery>*>(data);
  auto scale = scale_on_gui_thread(q);
  // Locked after the lookup, since a caller that times out needs this mutex to return.
  std::lock_guard lock(q.mutex);
  q.scale = scale;
  q.done = true;
  q.done_cv.notify_all();
  return G_SOURCE_REMOVE;
}

// Drops the callback's reference only; a waiting caller keeps its own.
void free_query(gpointer data) {
  take_over(data);
  delete static_cast<std::shared_ptr<ScaleQuery>*>(data);
}

}  // namespace

std::optional<double> gui_scale_factor(int x, int y, int width, int height) {
  auto q = std::make_shared<ScaleQuery>();
  q->x = x;
  q->y = y;
  q->width = width;
  q->height = height;
  // The GUI thread owns the default context while its loop runs, so this queues there.
  auto* boxed = new std::shared_ptr<ScaleQuery>(q);
  hand_over(boxed);
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_query, boxed, free_query);
  // Locked after the invoke, which can run the callback inline, and that takes the same mutex.
  std::unique_lock lock(q->mutex);
  if (!q->done_cv.wait_for(lock, std::chrono::seconds(3), [&] { return q->done; }))
    return std::nullopt;
  return q->scale;
}

}  // namespace vantrelo::capture
