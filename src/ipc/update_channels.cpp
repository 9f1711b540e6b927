// Channels of the updater: the check and the download of a newer build.
#include "app/app_state.hpp"
#include "ipc/channel_table.hpp"
#include "update/update.hpp"

namespace vantrelo {

void add_update_channels(ChannelTable& table) {
  table.add("vantrelo:checkUpdate", [](CallContext& call) -> Json {
    return check_update(*call.app->api, system_package_probes());
  });
  table.add("vantrelo:downloadUpdate", [](CallContext& call) -> Json {
    // Progress goes to the calling window; without an event sink it is dropped.
    return download_update(*call.app->api, call.app->events, call.caller, system_package_probes());
  });
}

}  // namespace vantrelo
