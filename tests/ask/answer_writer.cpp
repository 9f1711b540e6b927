// The process the kill test of the streamed answer kills: asks one question of the back end
// named in the settings of CONFIG_DIR (with the token stored there) and streams the answer into
// the conversation store of CONVERSATIONS_DIR, as the program does, until it is killed or the
// answer ends.
//   answer_writer CONFIG_DIR CONVERSATIONS_DIR CONVERSATION_ID MESSAGE_ID
#include <cstdio>
#include <memory>

#include "api/api_client.hpp"
#include "ask/answer_stream.hpp"
#include "config/config_store.hpp"
#include "convo/files.hpp"
#include "convo/service.hpp"
#include "token/token_store.hpp"

using namespace vantrelo;

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  auto config = load_config_store(argv[1]);
  auto tokens = new_token_store(argv[1]);
  auto client = build_api_client(config, tokens);
  if (!client) return 3;
  auto files = std::make_shared<ConversationFiles>(argv[2]);
  auto service = new_conversation_service(files, nullptr);
  auto reply = stream_answer(*service, (*client)->http(), (*client)->server_access(),
                             Json{{"chatMode", "general"}}, argv[3], argv[4], Json::array(),
                             Json{{"content", "Question?"}, {"id", "u-1"}, {"role", "user"}});
  if (reply.ok()) return 0;
  // The test sees only the status; the reason goes where its log shows it.
  std::fprintf(stderr, "answer_writer: %s\n", reply.error().c_str());
  return 4;
}
