// The writer the crash-safety test kills: the real settings, token and conversation stores,
// changed in a loop until the process is killed; answers stream into conversations (their text
// stored now and then, as while a reply streams) and end. Each step is announced on standard output
// before it starts ("begin ...") and after it returned ("done ..." or "failed"), written
// straight to the pipe, so the test knows exactly what had finished when the kill came.
//   crash_writer CONFIG_DIR CONVERSATIONS_DIR SEED FIRST_GENERATION [LIVE_ID...]
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "config/config_store.hpp"
#include "convo/answer.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/running.hpp"
#include "convo/service.hpp"
#include "crash_answers.hpp"
#include "token/token_store.hpp"

using namespace vantrelo;
using vantrelo::testing::answer_word;
using vantrelo::testing::kAnswerWords;

namespace {

void say(const std::string& line) {
  std::string text = line + "\n";
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n <= 0) std::_Exit(3);
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) return 2;
  const std::filesystem::path config_dir = argv[1];
  auto config = load_config_store(config_dir);
  auto tokens = new_token_store(config_dir);
  auto files = std::make_shared<ConversationFiles>(argv[2]);
  std::mt19937_64 rng(std::strtoull(argv[3], nullptr, 10));
  // The index is written in the background a moment after the changes: a short moment here,
  // so kills also come while it is written and between its writes.
  files->index_write_delay = std::chrono::milliseconds(rng() % 20);
  auto service = new_conversation_service(files, nullptr);
  std::uint64_t generation = std::strtoull(argv[4], nullptr, 10);
  std::vector<std::string> live(argv + 5, argv + argc);

  (void)list_conversation_summaries(*files);  // what a start does first
  (void)recover_interrupted_answers(*files);
  say("ready");
  for (;; ++generation) {
    const std::string g = std::to_string(generation);
    say("begin config " + g);
    set_config_value(*config, "notes", "n" + g);
    say("done");
    say("begin token " + g);
    tokens->set_token("t" + g);
    say("done");

    const auto pick = [&] { return live[rng() % live.size()]; };
    const unsigned roll = rng() % 10;
    std::string append_to;
    // About a dozen conversations at a time: creates stop there, deletes bring it down.
    if (live.empty() || (roll < 3 && live.size() < 12)) {
      say("begin create");
      auto created = service->create_conversation("general");
      if (!created) return 4;
      live.push_back(json_string_or_empty(*created, "id"));
      say("done create " + live.back());
      append_to = live.back();
    } else if (roll < 8 || live.size() < 3) {
      append_to = pick();
    } else if (roll < 9) {
      const std::string id = pick();
      say("begin rename " + id);
      say(service->rename_conversation(id, "title " + g) ? "done" : "failed");
      continue;
    } else {
      const std::string id = pick();
      say("begin delete " + id);
      const bool deleted = service->delete_conversation(id);
      std::erase(live, id);
      say(deleted ? "done" : "failed");
      continue;
    }
    const std::string& id = append_to;
    if (rng() % 3 == 0) {
      // An answer: the question and the empty answer, the text growing and stored now and then,
      // then its end.
      say("begin answer " + id + " a" + g);
      auto begun = begin_answer(
          *service,
          AnswerQuestion{id, "a" + g, Json::array(),
                         Json{{"content", "question " + g}, {"id", "q" + g}, {"role", "user"}},
                         "general"});
      if (!begun) {
        say("failed");
        continue;
      }
      say("done");
      std::string text;
      {
        PartialAnswerStore partial(*service, *begun, std::chrono::milliseconds(rng() % 4));
        for (int k = 0; k < kAnswerWords; ++k) {
          text += answer_word(k);
          begun->partial->append(answer_word(k));
          partial.offer();
          ::usleep(static_cast<useconds_t>(rng() % 1500));
        }
      }
      say("begin end " + id + " a" + g);
      finish_answer(*service, *begun,
                    {AnswerEnd::kComplete, Json{{"content", text}, {"status", "complete"}},
                     "vantrelo:llmDone", Json::object()});
      say("done");
      continue;
    }
    say("begin append " + id + " m" + g);
    Json message{{"content", "question " + g}, {"id", "m" + g}, {"role", "user"}};
    // A run without the key cannot read what another run sealed: that append fails.
    say(append_message(*files, id, std::move(message)) ? "done" : "failed");
  }
}
