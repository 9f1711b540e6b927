// The bridge's argument readers: any page message, and any arguments to any channel of every
// group, give a refusal or a reply that serialises. The program's own channel table runs
// against real stores in a scratch directory and a back end that refuses connections at once.
// Channels that only act on windows, the screen, the clipboard, audio devices, the browser or
// the process itself are left out: they read at most a flag, and they need the desktop; their
// few structured readers (region bounds, stored window bounds) are called directly.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <set>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "convo/service.hpp"
#include "fuzz_support.hpp"
#include "ipc/dispatch.hpp"
#include "stt/speech_state.hpp"
#include "token/token_store.hpp"
#include "windows/layout.hpp"

using namespace vantrelo;

namespace {

const std::set<std::string> kDesktopOnly = {
    "vantrelo:hide",
    "vantrelo:minimize",
    "vantrelo:toggleOverlay",
    "vantrelo:openSetup",
    "vantrelo:closeWindow",
    "vantrelo:quit",
    "vantrelo:setupStage",
    "vantrelo:overlayExpanded",
    "vantrelo:overlayTranscript",
    "vantrelo:enterTyping",
    "vantrelo:exitTyping",
    "vantrelo:enterRegionCapture",
    "vantrelo:exitRegionCapture",
    "vantrelo:getPrimaryDisplay",
    "vantrelo:start",
    "vantrelo:finishSession",
    "vantrelo:loopbackStart",
    "vantrelo:captureScreen",
    "vantrelo:privacyCheck",
    "vantrelo:copyText",
    "vantrelo:loginGoogle",
};

struct World {
  std::vector<std::string> channels;
  std::shared_ptr<AppState> app;
};

World& world() {
  static World* w = [] {
    auto* made = new World;
    const auto root = fuzz::scratch_dir();
    // Whatever a channel writes outside the stores (the autostart entry) stays in scratch.
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "xdg").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    for (const std::string& name : channel_table().names())
      if (!kDesktopOnly.count(name)) made->channels.push_back(name);

    auto app = std::make_shared<AppState>();
    app->events = std::make_shared<fuzz::SerializingSink>();
    app->open_url = [](std::string_view) {};
    app->config = std::make_shared<ConfigStore>(root / "config" / kConfigFileName,
                                                Json{{"serverUrl", "http://127.0.0.1:1"}});
    app->token = new_token_store(root / "config");
    app->token->set_token("fuzz-token");
    app->api = *build_api_client(app->config, app->token);
    app->speech = create_speech_state(app->config, app->token);
    made->app = app;
    return made;
  }();
  return *w;
}

void run(const std::string& caller, std::string channel, Json args) {
  if (kDesktopOnly.count(channel)) return;
  Result<Json> reply = dispatch_channel(channel_table(), world().app.get(), caller,
                                        std::move(channel), std::move(args));
  if (reply) (void)dump_compact(*reply);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::use_fixed_storage_key();
  (void)world();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A fresh conversation store each time: one that grew over millions of inputs would only
  // make every later input slower.
  AppState& app = *world().app;
  const auto store = fuzz::scratch_dir() / "conversations";
  fuzz::reset_dir(store);
  app.conversation_service =
      new_conversation_service(std::make_shared<ConversationFiles>(store), nullptr);

  FuzzedDataProvider in(data, size);
  const std::string caller = in.ConsumeBool() ? "overlay" : "setup";
  const int mode = in.ConsumeIntegralInRange(0, 2);
  const auto& channels = world().channels;
  const std::size_t pick = in.ConsumeIntegralInRange<std::size_t>(0, channels.size() - 1);
  const std::string text = in.ConsumeRemainingBytesAsString();
  std::optional<Json> value = parse_json(text);

  switch (mode) {
    case 0: {  // the message as the page posts it
      if (!value) return 0;
      Result<ChannelCall> call = read_channel_call(*value);
      if (call) run(caller, std::move(call->channel), std::move(call->args));
      break;
    }
    case 1: {  // arguments for one known channel
      Json args = value ? std::move(*value) : Json::array({text});
      if (!args.is_array()) args = Json::array({std::move(args)});
      run(caller, channels[pick], std::move(args));
      break;
    }
    case 2:  // the window group's structured readers
      if (value) {
        (void)parse_region_bounds(*value);
        run(caller, "vantrelo:openExternal", Json::array({*value}));
      }
      break;
  }
  return 0;
}
