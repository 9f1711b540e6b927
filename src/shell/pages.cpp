// What our pages are served from and may do: the asset scheme of the one web context, where
// a page may navigate, what it may ask for, and the hooks that decide these.
#include <malloc.h>

#include <optional>

#include "shell/shell.hpp"
#include "shell/shell_state.hpp"
#include "util/environment.hpp"

namespace vantrelo::shell {
namespace detail {
namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}
std::string lower_scheme(std::string_view uri) {
  auto colon = uri.find(':');
  if (colon == std::string_view::npos) return {};
  std::string s(uri.substr(0, colon));
  for (char& c : s) c = static_cast<char>(g_ascii_tolower(c));
  return s;
}

// ---- asset scheme ----

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  std::string_view path = raw_path ? raw_path : "";
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::optional<Asset> asset;
  auto lookup = copy_hook(S().assets);
  if (lookup && path.find("..") == std::string_view::npos) asset = lookup(path);
  if (!asset) {
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset: %.*s",
                              static_cast<int>(path.size()), path.data());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  GInputStream* in =
      g_memory_input_stream_new_from_data(asset->bytes.data(), asset->bytes.size(), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, asset->bytes.size());
  webkit_uri_scheme_response_set_content_type(response, asset->mime.c_str());
  if (!asset->content_security_policy.empty()) {
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                asset->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
}

}  // namespace

bool is_own_page(std::string_view uri) { return starts_with(uri, std::string(kOrigin) + "/"); }

bool is_own_blob(std::string_view uri) {
  return starts_with(uri, "blob:" + std::string(kOrigin) + "/");
}

WebKitWebContext* web_context() {
  auto& s = S();
  if (s.context) return s.context;
  // Nothing of the pages is kept on disk between runs.
  s.context = webkit_web_context_new_ephemeral();
  webkit_web_context_set_cache_model(s.context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  std::string scheme(kScheme);
  webkit_web_context_register_uri_scheme(s.context, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s.context);
  // Secure, so the pages get AudioWorklet, crypto.randomUUID and media devices.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  g_signal_connect(s.context, "download-started", G_CALLBACK(on_download_started), nullptr);
  return s.context;
}

// ---- navigation, new windows, permissions ----

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool own = is_own_page(uri) || uri == "about:blank" || uri == "about:srcdoc";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && own) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // A file a page offers is saved, never shown in place of the page.
  if (is_own_blob(uri) && copy_hook(S().download_folder)) {
    webkit_policy_decision_download(decision);
    return TRUE;
  }
  // Links the user follows to the web open in the browser; nothing else leaves our pages.
  std::string scheme = lower_scheme(uri);
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
      webkit_navigation_action_is_user_gesture(action);
  if (clicked && (scheme == "http" || scheme == "https")) {
    if (auto opener = copy_hook(S().link_opener)) opener(uri);
  }
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create_web_view(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;  // no new windows
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  PermissionRequest r;
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    r.kind = PermissionKind::UserMedia;
    r.audio = webkit_user_media_permission_is_for_audio_device(media);
    r.video = webkit_user_media_permission_is_for_video_device(media);
  } else if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) {
    r.kind = PermissionKind::Geolocation;
  } else if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) {
    r.kind = PermissionKind::Notifications;
  } else if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) {
    r.kind = PermissionKind::PointerLock;
  }
  auto handler = copy_hook(S().permission_handler);
  if (handler && handler(r))
    webkit_permission_request_allow(request);
  else
    webkit_permission_request_deny(request);
  return TRUE;
}

}  // namespace detail

using namespace detail;

// ---- the engine's processes ----

void prepare_engine_processes() {
  // Figures: both windows open and listening, after 5 s idle, the distinct pages of all our
  // processes. The optimising compiler tiers (DFG and with it FTL) cost ~5 MB in the page
  // process, most of it the compilers' own code; the hot code of our pages (the audio path,
  // one block per 60 ms, the reply stream) runs well in the baseline tier.
  set_for_engine_processes("JSC_useDFGJIT", "false");
  // One garbage collector marker thread instead of one per core: our pages' heaps are a few
  // MB, and every idle helper thread keeps its stack and malloc arena.
  set_for_engine_processes("JSC_numberOfGCMarkers", "1");
  // Baseline compiles of our small pages' functions are short enough to run on the page's own
  // thread; the three compiler threads held ~0.5 MB.
  set_for_engine_processes("JSC_useConcurrentJIT", "false");
  // The engine and its media pipelines run ~40 threads; each one that allocates would get its
  // own malloc arena (33 in the page process), each holding on to freed memory.
  set_for_engine_processes("MALLOC_ARENA_MAX", "2");
  mallopt(M_ARENA_MAX, 2);
  // The system's allocator (with the arenas above) in place of the engine's own, which keeps
  // partly used pages per thread and size class: the page process runs ~30 threads, most of them
  // its media pipelines'. ~3 MB less in the page process while listening, and less idle work (no
  // periodic scavenger). It gives up the engine's heap hardening against hostile scripts (caged
  // buffers, heaps per type); our processes only ever run our own pages.
  set_for_engine_processes("Malloc", "1");
  // With compositing off (the user's choice, or a session without GPU) the engine never
  // draws through its DMABuf renderer, but it would still make a GL context in our process to
  // probe it (~3 MB).
  const char* compositing_off = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
  if (compositing_off && std::string_view(compositing_off) != "0")
    set_for_engine_processes("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
}

std::string page_url(std::string_view asset_path) {
  while (!asset_path.empty() && asset_path.front() == '/') asset_path.remove_prefix(1);
  return std::string(kOrigin) + "/" + std::string(asset_path);
}

void set_asset_lookup(AssetLookup lookup) {
  std::lock_guard lock(S().config_lock);
  S().assets = std::move(lookup);
}

void set_init_script(std::string script) {
  std::lock_guard lock(S().config_lock);
  S().init_script = std::move(script);
}

void set_link_opener(std::function<void(const std::string&)> opener) {
  std::lock_guard lock(S().config_lock);
  S().link_opener = std::move(opener);
}

void set_permission_handler(std::function<bool(const PermissionRequest&)> handler) {
  std::lock_guard lock(S().config_lock);
  S().permission_handler = std::move(handler);
}

}  // namespace vantrelo::shell
