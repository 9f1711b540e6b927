// Round trip of the page command `ipc` through the real path (message handler, worker pool,
// dispatcher, reply on the GUI thread): sequential calls from a page, timed natively as the
// interval between consecutive receipts, like the web-view floor it is compared with.
// Usage (inside scripts/session): bench_ipc_roundtrip [calls=1000] [warmup=100]
#include <glib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "app/app_state.hpp"
#include "bridge/bridge_script.hpp"
#include "config/config_store.hpp"
#include "main/app.hpp"
#include "shell/shell.hpp"
#include "windows/windows.hpp"

using namespace vantrelo;

namespace {

const std::string kPage = R"(<!doctype html><html><body><p>round trips</p><script>
window.rt = async (n) => {
  let bad = 0;
  for (let i = 0; i < n; i++) {
    const r = await window.__vantreloShell.invoke('ipc',
        {channel: 'vantrelo:getWindowState', args: [{n: i, text: 'hello world'}]});
    if (!r || r.alwaysOnTop !== true) bad++;
  }
  return bad;
};
</script></body></html>)";

std::vector<gint64> receipts;
std::vector<gint64> results;  // when each call's reply value was ready on its worker

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  std::size_t k = static_cast<std::size_t>(std::max(1.0, std::ceil(q / 100.0 * v.size())));
  return v[std::min(k, v.size()) - 1];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 1000;
  int warmup = argc > 2 ? std::atoi(argv[2]) : 100;
  shell::prepare_engine_processes();  // the engine as the program runs it
  if (!shell::init()) return 2;
  shell::set_asset_lookup([](std::string_view path) -> std::optional<shell::Asset> {
    if (path != "bench/index.html") return std::nullopt;
    return shell::Asset{kPage, "text/html"};
  });
  shell::set_init_script(std::string(shell_api_script()));
  auto dir =
      std::filesystem::temp_directory_path() / ("vantrelo-bench-" + std::to_string(getpid()));
  auto state = std::make_shared<AppState>();
  state->config = load_config_store(dir);
  state->events = std::make_shared<WindowEventSink>();
  register_app_state(state);
  receipts.reserve(calls + warmup + 1);
  results.reserve(calls + warmup + 1);
  shell::set_command_handler([](shell::Invocation& call) {
    receipts.push_back(g_get_monotonic_time());
    // Calls are sequential, so the worker's stamp never races the next receipt.
    call.reply = [reply = std::move(call.reply)](Result<Json> r) {
      results.push_back(g_get_monotonic_time());
      reply(std::move(r));
    };
    return handle_invoke(call);
  });

  shell::WindowSpec desc;
  desc.label = "setup";
  desc.page = "bench/index.html";
  desc.title = "bench";
  desc.size = {400, 300};
  if (!shell::create_window(desc)) return 2;
  for (int i = 0; i < 600; i++) {
    auto ready = shell::run_page_script("setup", "return typeof window.rt === 'function';");
    if (ready.ok() && *ready == Json(true)) break;
    g_usleep(10000);
  }
  auto bad = shell::run_page_script("setup",
                                    "return await rt(" + std::to_string(calls + warmup + 1) + ");");
  if (!bad.ok() || *bad != Json(0)) {
    std::fprintf(stderr, "round trips failed: %s\n",
                 bad.ok() ? bad->dump().c_str() : bad.error().c_str());
    return 1;
  }
  std::vector<double> us;
  for (std::size_t i = warmup; i + 1 < receipts.size(); i++)
    us.push_back(double(receipts[i + 1] - receipts[i]));
  double sum = 0;
  for (double x : us) sum += x;
  std::printf(
      "RT product n=%zu warmup=%d p50_us=%.0f p90_us=%.0f p99_us=%.0f max_us=%.0f mean_us=%.0f\n",
      us.size(), warmup, percentile(us, 50), percentile(us, 90), percentile(us, 99),
      percentile(us, 100), sum / us.size());
  // Where the time goes: receipt to reply value (GUI to worker, dispatch, handler) and reply
  // value to the next receipt (back to the GUI thread, the engine, the page and its next call).
  std::vector<double> native, rest;
  for (std::size_t i = warmup; i + 1 < receipts.size() && i < results.size(); i++) {
    native.push_back(double(results[i] - receipts[i]));
    rest.push_back(double(receipts[i + 1] - results[i]));
  }
  std::printf("RT split native_p50_us=%.0f native_p99_us=%.0f rest_p50_us=%.0f\n",
              percentile(native, 50), percentile(native, 99), percentile(rest, 50));
  std::filesystem::remove_all(dir);
  std::fflush(stdout);
  _exit(0);
}
