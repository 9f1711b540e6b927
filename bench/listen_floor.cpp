// The floor of listening: a bare GTK + WebKitGTK page that runs the program's audio road with
// none of its code. Per source, a thread reads 60 ms blocks (960 float samples at 16 kHz) from
// the sound server and pushes each, as base64 text, into the page; there one audio context
// plays the blocks into a media-stream destination, and a second context takes that stream
// through an analyser (FFT 512, system audio only) and a worklet tap of 4096 samples; each tap
// block is turned into 16 kHz 16-bit samples and posted back to native as base64, where it is
// decoded. What the program adds on top of this (its bridge and page API, its pages, speech
// sockets, events) is measured against it from outside (bench/listen_cpu.py, /proc).
//
// Prints "LISTENING sources=system" (or "both") once every running source has posted a block
// back; SIGHUP starts the microphone beside the system audio (as a user switching it on).
// Runs until SIGTERM, then prints "FLOOR blocks_read=... blocks_back=... bytes_back=...
// voiced_back=..." (the blocks back that carry sound: the road carries what was played).
//
// Usage (inside scripts/session): bench_listen_floor [--sources=system|both]
//   [--push=call|eval]   how blocks reach the page: a function call with the block as an
//                        argument (the default), or script text with the block spliced in
//   [--rate=N]           the audio contexts' sample rate (default: the engine's own)
//   [--play-rate=N]      the playing context's alone (default 16000, the blocks' own rate, as the
//                        program plays them; 0: the engine's default, as the road was first laid)
//   [--latency=HINT]     the contexts' latency hint ("interactive", "playback")
//   [--engine=bare|product]  the engine as it comes, or with the program's process settings
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 16000;
constexpr std::size_t kBlockBytes = 3840;  // 60 ms of mono float samples at 16 kHz

struct Options {
  bool both = true;
  bool eval = false;
  int rate = 0;
  std::string latency;
  int play_rate = 16000;
  bool product_engine = false;
} opt;

WebKitWebView* view = nullptr;
std::atomic<bool> running{true};
std::atomic<long> blocks_read{0};
long blocks_back = 0;
long bytes_back = 0;
long voiced_back = 0;  // blocks back that carry sound (a sample past 1/32 of full scale)
bool system_on = false, mic_on = false, system_back = false, mic_back = false;
std::string announced;
std::vector<std::thread> readers;

const char kPage[] = R"HTML(<!doctype html><html><head><meta charset="utf-8"><title>floor</title>
<style>html,body{margin:0;background:#202020;color:#ddd;font:13px sans-serif}</style></head>
<body><p>listening floor</p><script>
'use strict';
const RATE = 16000, LEAD = 0.06, DRIFT = 0.5;

const sinks = {};

// The engine's own base64 of typed arrays; the samples read in place (little-endian, as the
// machine).
function decode(b64) {
  const bytes = Uint8Array.fromBase64(b64);
  return new Float32Array(bytes.buffer, 0, bytes.length >> 2);
}

function encode(int16) {
  return new Uint8Array(int16.buffer, int16.byteOffset, int16.byteLength).toBase64();
}

function toInt16(input, rate) {
  const ratio = rate / RATE;
  const out = new Int16Array(Math.max(1, Math.floor(input.length / ratio)));
  for (let i = 0; i < out.length; i++) {
    let v;
    if (ratio >= 1) {
      const from = Math.floor(i * ratio), to = Math.min(Math.floor((i + 1) * ratio), input.length);
      let sum = 0;
      for (let k = from; k < to; k++) sum += input[k];
      v = to > from ? sum / (to - from) : 0;
    } else {
      const pos = i * ratio, a = Math.floor(pos), b = Math.min(a + 1, input.length - 1);
      v = input[a] + (input[b] - input[a]) * (pos - a);
    }
    const c = Math.max(-1, Math.min(1, v));
    out[i] = Math.trunc(c < 0 ? c * 0x8000 : c * 0x7fff);
  }
  return out;
}

// Native blocks played into a media stream.
function playback(source) {
  const ctx = new AudioContext(window.__playOptions || window.__contextOptions || {});
  ctx.resume().catch(() => {});
  const dest = ctx.createMediaStreamDestination();
  let next = 0;
  sinks[source] = (b64) => {
    const samples = decode(b64);
    if (samples.length === 0) return;
    const buffer = ctx.createBuffer(1, samples.length, RATE);
    buffer.copyToChannel(samples, 0);
    const node = ctx.createBufferSource();
    node.buffer = buffer;
    node.connect(dest);
    const now = ctx.currentTime;
    if (next < now || next > now + DRIFT) next = now + LEAD;
    node.start(next);
    next += samples.length / RATE;
  };
  return dest.stream;
}

// The stream tapped in blocks of 4096 samples, each posted back as 16 kHz 16-bit samples.
async function tap(source, stream) {
  const ctx = new AudioContext(window.__contextOptions || {});
  const node = ctx.createMediaStreamSource(stream);
  if (source === 'system') {
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 512;
    node.connect(analyser);
  }
  await ctx.audioWorklet.addModule('tap.js');
  const worklet = new AudioWorkletNode(ctx, 'pcm-tap', {
    numberOfInputs: 1, numberOfOutputs: 1, outputChannelCount: [1],
    processorOptions: { blockSize: 4096 },
  });
  const rate = ctx.sampleRate;
  worklet.port.onmessage = (e) => {
    window.webkit.messageHandlers.pcm.postMessage(source + ':' + encode(toInt16(e.data, rate)));
  };
  const sink = ctx.createGain();
  sink.gain.value = 0;
  node.connect(worklet);
  worklet.connect(sink);
  sink.connect(ctx.destination);
}

window.floorPush = (source, b64) => { const s = sinks[source]; if (s) s(b64); };
window.floorStart = async (sources) => {
  for (const source of sources) await tap(source, playback(source));
  window.webkit.messageHandlers.pcm.postMessage('ready:' + sources.join(','));
};
</script></body></html>)HTML";

// The same processor as the program's tap: copies the first input channel into blocks and
// hands each full block over without copying it.
const char kTap[] = R"JS(class PcmTap extends AudioWorkletProcessor {
  constructor(options) {
    super();
    this.blockSize = options.processorOptions.blockSize;
    this.buffer = new Float32Array(this.blockSize);
    this.filled = 0;
  }
  process(inputs) {
    const channel = inputs[0] && inputs[0][0];
    if (!channel) return true;
    let offset = 0;
    while (offset < channel.length) {
      const n = Math.min(channel.length - offset, this.blockSize - this.filled);
      this.buffer.set(channel.subarray(offset, offset + n), this.filled);
      this.filled += n;
      offset += n;
      if (this.filled === this.blockSize) {
        const full = this.buffer;
        this.port.postMessage(full, [full.buffer]);
        this.buffer = new Float32Array(this.blockSize);
        this.filled = 0;
      }
    }
    return true;
  }
}
registerProcessor('pcm-tap', PcmTap);
)JS";

void serve(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const bool tap = path && std::strcmp(path, "/tap.js") == 0;
  const char* body = tap ? kTap : kPage;
  GInputStream* in = g_memory_input_stream_new_from_data(body, std::strlen(body), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(in, std::strlen(body));
  webkit_uri_scheme_response_set_content_type(response, tap ? "text/javascript" : "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(in);
}

struct Block {
  const char* source;
  gchar* base64;
};

// On the GUI thread: hands one block to the page.
gboolean push_block(gpointer data) {
  auto* block = static_cast<Block*>(data);
  if (opt.eval) {
    std::string script = std::string("floorPush('") + block->source + "','" + block->base64 + "')";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  } else {
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "s", "s", block->source);
    g_variant_dict_insert(&args, "d", "s", block->base64);
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    webkit_web_view_call_async_javascript_function(view, "floorPush(s, d)", -1, arguments, nullptr,
                                                   nullptr, nullptr, nullptr, nullptr);
    g_variant_unref(arguments);
  }
  g_free(block->base64);
  delete block;
  return G_SOURCE_REMOVE;
}

void read_source(const char* source) {
  pthread_setname_np(pthread_self(), "floor-read");
  const pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 1};
  pa_buffer_attr attr;
  attr.maxlength = attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = kBlockBytes;
  const bool mic = std::strcmp(source, "mic") == 0;
  int error = 0;
  pa_simple* stream =
      pa_simple_new(nullptr, "floor", PA_STREAM_RECORD, mic ? nullptr : "@DEFAULT_MONITOR@",
                    mic ? "microphone" : "system audio", &format, nullptr, &attr, &error);
  if (!stream) {
    std::fprintf(stderr, "floor: %s: %s\n", source, pa_strerror(error));
    return;
  }
  std::vector<unsigned char> block(kBlockBytes);
  while (running.load()) {
    if (pa_simple_read(stream, block.data(), block.size(), &error) < 0) {
      std::fprintf(stderr, "floor: %s: %s\n", source, pa_strerror(error));
      break;
    }
    ++blocks_read;
    g_main_context_invoke(nullptr, push_block,
                          new Block{source, g_base64_encode(block.data(), block.size())});
  }
  pa_simple_free(stream);
}

// "ready" once the page's graphs are built, then "<source>:<base64>" per tap block.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer) {
  char* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
  std::string message = text ? text : "";
  g_free(text);
  if (message.rfind("ready:", 0) == 0) {
    for (const char* source : {"system", "mic"}) {
      if (message.find(source) == std::string::npos) continue;
      (std::strcmp(source, "mic") == 0 ? mic_on : system_on) = true;
      readers.emplace_back(read_source, source);
    }
    return;
  }
  auto colon = message.find(':');
  if (colon == std::string::npos) return;
  gsize size = 0;
  guchar* pcm = g_base64_decode(message.c_str() + colon + 1, &size);
  int loudest = 0;
  for (gsize i = 0; i + 1 < size; i += 2) {
    const int v = static_cast<std::int16_t>(pcm[i] | (pcm[i + 1] << 8));
    loudest = std::max(loudest, std::abs(v));
  }
  if (loudest > 1024) ++voiced_back;
  g_free(pcm);
  ++blocks_back;
  bytes_back += static_cast<long>(size);
  if (message.compare(0, colon, "mic") == 0)
    mic_back = true;
  else
    system_back = true;
  const char* now = system_back && mic_back ? "both" : system_back && !mic_on ? "system" : "";
  if (*now && announced != now) {
    announced = now;
    std::printf("LISTENING sources=%s\n", now);
    std::fflush(stdout);
  }
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_FINISHED) return;
  std::string script;
  script = "window.__contextOptions = {";
  if (opt.rate > 0) script += "sampleRate: " + std::to_string(opt.rate) + ",";
  if (!opt.latency.empty()) script += "latencyHint: '" + opt.latency + "',";
  script += "};";
  if (opt.play_rate > 0)
    script += "window.__playOptions = {sampleRate: " + std::to_string(opt.play_rate) + "};";
  script += opt.both ? "floorStart(['system', 'mic'])" : "floorStart(['system'])";
  webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// The program's engine process settings (its compiler tiers, collector, allocator), to tell
// their part in its figures from the road's own.
void product_engine() {
  g_setenv("JSC_useDFGJIT", "false", TRUE);
  g_setenv("JSC_numberOfGCMarkers", "1", TRUE);
  g_setenv("JSC_useConcurrentJIT", "false", TRUE);
  g_setenv("MALLOC_ARENA_MAX", "2", TRUE);
  g_setenv("Malloc", "1", TRUE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--sources=system")
      opt.both = false;
    else if (a == "--sources=both")
      opt.both = true;
    else if (a == "--push=eval")
      opt.eval = true;
    else if (a == "--push=call")
      opt.eval = false;
    else if (a.rfind("--rate=", 0) == 0)
      opt.rate = std::atoi(a.c_str() + 7);
    else if (a.rfind("--play-rate=", 0) == 0)
      opt.play_rate = std::atoi(a.c_str() + 12);
    else if (a.rfind("--latency=", 0) == 0)
      opt.latency = a.substr(10);
    else if (a == "--engine=product")
      opt.product_engine = true;
    else if (a == "--engine=bare")
      opt.product_engine = false;
    else {
      std::fprintf(stderr,
                   "usage: %s [--sources=system|both] [--push=call|eval] [--rate=N] "
                   "[--engine=bare|product]\n",
                   argv[0]);
      return 64;
    }
  }
  if (opt.product_engine) product_engine();
  gtk_init(&argc, &argv);

  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, for the audio worklet.
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler(content, "pcm");
  g_signal_connect(content, "script-message-received::pcm", G_CALLBACK(on_message), nullptr);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_media_stream(settings, TRUE);
  WebKitWebsitePolicies* policies =
      webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                      settings, "user-content-manager", content, "website-policies",
                                      policies, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "listen-floor");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 66);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(view, "floor://app/index.html");

  auto quit = +[](gpointer) -> gboolean {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  };
  g_unix_signal_add(SIGTERM, quit, nullptr);
  g_unix_signal_add(SIGINT, quit, nullptr);
  // Progress, for a harness that ends the floor with SIGKILL.
  g_timeout_add_seconds(
      5,
      +[](gpointer) -> gboolean {
        std::printf("BACK blocks_read=%ld blocks_back=%ld voiced_back=%ld\n", blocks_read.load(),
                    blocks_back, voiced_back);
        std::fflush(stdout);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  // Not SIGUSR1: the engine suspends threads with it for its garbage collector (taken over, the
  // collector waited for ever and this process stopped).
  g_unix_signal_add(
      SIGHUP,
      +[](gpointer) -> gboolean {
        if (!mic_on)
          webkit_web_view_evaluate_javascript(view, "floorStart(['mic'])", -1, nullptr, nullptr,
                                              nullptr, nullptr, nullptr);
        return G_SOURCE_CONTINUE;
      },
      nullptr);
  gtk_main();
  running = false;
  for (auto& t : readers) t.join();
  std::printf("FLOOR blocks_read=%ld blocks_back=%ld bytes_back=%ld voiced_back=%ld\n",
              blocks_read.load(), blocks_back, bytes_back, voiced_back);
  return 0;
}
