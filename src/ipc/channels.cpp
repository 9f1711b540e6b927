// The channel table of the command `ipc`.
//
// How to add a group of channels:
//  1. Write src/ipc/<group>_channels.cpp with
//       void add_<group>_channels(ChannelTable& table) {
//         table.add("vantrelo:name", [](CallContext& call) -> Json { ... });
//       }
//     Handlers read call.payload (args[0]) or channel_arg(call.args, i), reach the state
//     through *call.app, and return the reply value (fail_reply(...) for failures the user
//     should see). A handler never throws and never refuses: refusals are the dispatcher's.
//     Every handler runs on a worker thread of its own, so it may block (HTTP, capture).
//     A handler that only reads memory (or takes a lock that is never held across disk,
//     network, keyring or GUI work) is added with add_at_once instead: it is answered on the
//     GUI thread as the call arrives. Its at-once form may decline (nullopt) when the answer
//     would have to wait; the pool then runs the handler.
//  2. Declare it below and add ONE line for it in build_channel_table().
#include "ipc/channel_table.hpp"

namespace vantrelo {

void add_media_channels(ChannelTable& table);
void add_session_channels(ChannelTable& table);
void add_settings_channels(ChannelTable& table);
void add_window_channels(ChannelTable& table);
void add_ask_channels(ChannelTable& table);
void add_conversation_channels(ChannelTable& table);
void add_tools_channels(ChannelTable& table);
void add_update_channels(ChannelTable& table);
void add_signin_channels(ChannelTable& table);

namespace {

ChannelTable build_channel_table() {
  ChannelTable table;
  add_media_channels(table);
  add_session_channels(table);
  add_settings_channels(table);
  add_window_channels(table);
  add_ask_channels(table);
  add_conversation_channels(table);
  add_tools_channels(table);
  add_update_channels(table);
  add_signin_channels(table);
  return table;
}

}  // namespace

const ChannelTable& channel_table() {
  static const ChannelTable table = build_channel_table();
  return table;
}

}  // namespace vantrelo
