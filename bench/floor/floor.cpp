// The web-view floor of bench/product.sh: what any GTK 3 + WebKitGTK program pays before it does
// anything of its own. One 980 x 780 window with one web view showing a small page served from
// memory through a custom scheme, as the product serves its pages, and nothing else: no page
// API, no bridge script, no second window.
//
//   bench_floor                  prints "LOADED native_ms=<ms since main>" once the page has
//                                painted its first frame, then stays until SIGTERM or SIGINT;
//   bench_floor --rt=N [--rt-warmup=W]
//                                then runs W + N + 1 page -> native -> page round trips one after
//                                another through a script message handler with a reply (a JSON
//                                request parsed and a JSON reply built, as a command would) and
//                                prints "RT n=N p50_us=... p99_us=..." of the N intervals between
//                                consecutive receipts on the native side, then exits.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace {

using nlohmann::json;

gint64 g_start = 0;
WebKitWebView* g_view = nullptr;
int g_exit = 2;  // 2: the page never loaded
int g_rt = 0, g_rt_warmup = 100;
std::vector<gint64> g_receipts;

double ms_since_start() { return (g_get_monotonic_time() - g_start) / 1000.0; }

void finish(int code) {
  g_exit = code;
  gtk_main_quit();
}

// The page's files, compiled into the program (bench/floor/page).
void serve(WebKitURISchemeRequest* request, gpointer) {
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  GError* error = nullptr;
  GBytes* body =
      path.find("..") == std::string::npos
          ? g_resources_lookup_data(("/floor" + path).c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, &error)
          : nullptr;
  if (!body) {
    if (!error) error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  std::string_view p = path;
  const char* type = p.ends_with(".html")  ? "text/html"
                     : p.ends_with(".css") ? "text/css"
                     : p.ends_with(".js")  ? "text/javascript"
                                           : "application/octet-stream";
  GInputStream* in = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, g_bytes_get_size(body));
  webkit_uri_scheme_response_set_content_type(response, type);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
  g_bytes_unref(body);
}

double percentile(std::vector<double> v, double q) {  // nearest rank
  std::sort(v.begin(), v.end());
  const std::size_t k = static_cast<std::size_t>(std::max(1.0, std::ceil(q / 100.0 * v.size())));
  return v[std::min(k, v.size()) - 1];
}

void report_round_trips(int bad) {
  const std::size_t w = g_rt_warmup, n = g_rt;
  if (g_receipts.size() != w + n + 1) {
    std::printf("RT error: %zu receipts, expected %zu\n", g_receipts.size(), w + n + 1);
    std::fflush(stdout);
    finish(1);
    return;
  }
  std::vector<double> us;
  for (std::size_t i = w; i < w + n; ++i) us.push_back(double(g_receipts[i + 1] - g_receipts[i]));
  std::printf("RT n=%zu warmup=%zu p50_us=%.0f p90_us=%.0f p99_us=%.0f max_us=%.0f bad=%d\n", n, w,
              percentile(us, 50), percentile(us, 90), percentile(us, 99), percentile(us, 100), bad);
  std::fflush(stdout);
  finish(bad == 0 ? 0 : 1);
}

// "loaded" after the first frame, "rtdone" after the round trips.
void on_signal(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  json message = json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object()) return;
  const std::string what = message.value("what", "");
  if (what == "loaded") {
    std::printf("LOADED native_ms=%.1f\n", ms_since_start());
    std::fflush(stdout);
    g_exit = 0;
    if (g_rt > 0) {
      const std::string run =
          "floorRoundTrips(" + std::to_string(g_rt_warmup) + ", " + std::to_string(g_rt + 1) + ");";
      webkit_web_view_evaluate_javascript(g_view, run.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
    }
  } else if (what == "rtdone") {
    report_round_trips(message.value("bad", -1));
  }
}

// One request: parsed, answered with its arguments.
gboolean on_request(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer) {
  g_receipts.push_back(g_get_monotonic_time());
  char* text = jsc_value_to_string(value);
  json request = json::parse(text, nullptr, false);
  g_free(text);
  json answer = request.is_object() ? json{{"id", request.value("id", -1)},
                                           {"result", request.value("args", json::object())}}
                                    : json{{"id", -1}, {"error", "bad request"}};
  JSCValue* out = jsc_value_new_string(jsc_value_get_context(value), answer.dump().c_str());
  webkit_script_message_reply_return_value(reply, out);
  g_object_unref(out);
  return TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  g_start = g_get_monotonic_time();
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--rt=")) {
      g_rt = std::atoi(argv[i] + 5);
    } else if (a.starts_with("--rt-warmup=")) {
      g_rt_warmup = std::atoi(argv[i] + 12);
    } else {
      std::fprintf(stderr, "usage: %s [--rt=N [--rt-warmup=W]]\n", argv[0]);
      return 64;
    }
  }
  if (g_rt < 0 || g_rt_warmup < 0) {
    std::fprintf(stderr, "bench_floor: --rt and --rt-warmup take a count\n");
    return 64;
  }

  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "floor");
  g_signal_connect(content, "script-message-received::floor", G_CALLBACK(on_signal), nullptr);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "request",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::request", G_CALLBACK(on_request),
                   nullptr);

  g_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                        "user-content-manager", content, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Web-view floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 980, 780);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(g_view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(g_view, "floor://page/index.html");

  auto stop = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, stop, nullptr);
  g_unix_signal_add(SIGINT, stop, nullptr);
  // A page that never loads, or round trips that never end, end the run rather than the bench.
  g_timeout_add_seconds(
      60,
      +[](gpointer) -> gboolean {
        if (g_exit == 2 || g_rt > 0) {
          std::fprintf(stderr, "bench_floor: not done within 60 s\n");
          finish(g_exit == 2 ? 2 : 3);
        }
        return G_SOURCE_REMOVE;
      },
      nullptr);
  gtk_main();
  return g_exit;
}
