// The ask channel: a question from the overlay, answered as a stream of pushed events. The
// call resolves only when the answer has ended (minutes, for a long one).
#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "ask/ask_request.hpp"
#include "config/config_store.hpp"
#include "convo/service.hpp"
#include "ipc/channel_table.hpp"

namespace vantrelo {

void add_ask_channels(ChannelTable& table) {
  table.add("vantrelo:askLLM", [](CallContext& call) -> Json {
    AppState& app = *call.app;
    return handle_ask_request(*app.conversation_service, *app.api, *app.config, call.args);
  });
}

}  // namespace vantrelo
