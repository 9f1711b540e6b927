// The streamed answer's native time per chunk (run inside scripts/session: the conversation
// store is sealed under the keyring's key).
//
// BM_ChunkToPush: from the bytes of one "data: " line as libcurl hands them over to the
// "vantrelo:llmChunk" push having been made (the event sink serialises the payload, as the shell
// does before handing it to the page), over a 5,000-chunk answer.
// BM_StreamedAnswer5000: a whole 5,000-chunk answer through real HTTP from the fake back end,
// question stored to answer stored; reported per chunk.
// BM_PartialAnswerStore, BM_OfferThatStartsAStore: storing a running answer's text now and then
// (below).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "ask/answer_stream.hpp"
#include "config/config_store.hpp"
#include "convo/answer.hpp"
#include "convo/files.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"

using namespace vantrelo;
using namespace vantrelo::testing;

namespace {

constexpr int kChunks = 5000;

std::vector<std::string> answer_lines() {
  std::vector<std::string> lines;
  lines.reserve(kChunks);
  for (int i = 0; i < kChunks; ++i) {
    lines.push_back(sse_line(
        Json{{"type", "chunk"}, {"text", "word " + std::to_string(i) + " of the answer, "}}));
  }
  return lines;
}

// Serialises each payload, as the shell does before handing it to a page.
struct SerialisingSink : EventSink {
  std::size_t pushed_bytes = 0;
  void emit(std::string_view, std::string_view, const Json& payload) override {
    pushed_bytes += dump_compact(payload).size();
  }
};

struct Setup {
  TempDir dir;
  std::shared_ptr<ConfigStore> config = load_config_store(dir.path());
  std::shared_ptr<TokenStore> tokens = new_token_store(dir.path());
  std::shared_ptr<ApiClient> client = *build_api_client(config, tokens);
  std::shared_ptr<SerialisingSink> sink = std::make_shared<SerialisingSink>();
  std::shared_ptr<ConversationService> service = new_conversation_service(
      std::make_shared<ConversationFiles>(dir.path() / "conversations"), sink);
};

void BM_ChunkToPush(benchmark::State& state) {
  Setup setup;
  const auto lines = answer_lines();
  const std::string cid = "bench-conversation", mid = "bench-message";
  for (auto _ : state) {
    PartialText partial;
    AnswerProgress progress;
    AnswerEventContext context{cid, mid, partial, *setup.service};
    AnswerReader reader(context, progress);
    for (const auto& line : lines) reader.feed(line);
    benchmark::DoNotOptimize(progress.answer.size());
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
  state.counters["per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kChunks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ChunkToPush)->Unit(benchmark::kMillisecond);

void BM_StreamedAnswer5000(benchmark::State& state) {
  Setup setup;
  FakeBackend backend;
  std::string body;
  for (const auto& line : answer_lines()) body += line;
  // Pieces of about one line each, as a model's tokens arrive.
  backend.on("POST", "/v1/ask", Reply::stream().write_pieces(body, body.size() / kChunks));
  set_config_value(*setup.config, "serverUrl", backend.base_url());
  setup.tokens->set_token("bench-token");
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto created = setup.service->create_conversation("general");
    const std::string cid = (*created)["id"];
    state.ResumeTiming();
    auto reply = stream_answer(*setup.service, setup.client->http(), setup.client->server_access(),
                               Json{{"chatMode", "general"}}, cid, "m-" + std::to_string(++n),
                               Json::array(), std::nullopt);
    if (!reply.ok() || !reply->contains("success")) state.SkipWithError("answer failed");
  }
  state.counters["per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kChunks,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamedAnswer5000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The text of a running answer is stored now and then while it streams (every
// kPartialAnswerStoreInterval at most). BM_PartialAnswerStore: one such store of a 20 KB
// answer into a conversation of 1,000 (10,000) messages, on the thread that stores it;
// "of_interval" is the share of the interval it takes. BM_OfferThatStartsAStore: what the
// thread that reads the reply spends on a piece that starts a store (the store handed to a
// thread of its own, which copies the text), with the stores themselves running beside it.
Json conversation_of(const std::string& id, std::size_t messages) {
  Json msgs = Json::array();
  for (std::size_t i = 0; i < messages; ++i) {
    msgs.push_back(Json{{"content", "A question or an answer of ordinary length, about " +
                                        std::to_string(i) + " things, with some more words."},
                        {"id", "m" + std::to_string(i)},
                        {"role", i % 2 ? "ai" : "user"}});
  }
  msgs.push_back(Json{{"content", ""}, {"id", "answer"}, {"role", "ai"}, {"status", "streaming"}});
  return Json{{"attachments", Json::array()},
              {"createdAt", "2026-01-01T00:00:00.000Z"},
              {"id", id},
              {"messages", std::move(msgs)},
              {"mode", "general"},
              {"status", "active"},
              {"title", "Long"},
              {"updatedAt", "2026-01-01T00:00:00.000Z"},
              {"version", 1}};
}

std::string answer_text(std::size_t bytes) {
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) text += "word " + std::to_string(i) + " of it, ";
  return text;
}

void BM_PartialAnswerStore(benchmark::State& state) {
  Setup setup;
  const std::string cid = "long-conversation";
  Json record = conversation_of(cid, static_cast<std::size_t>(state.range(0)));
  {
    std::lock_guard guard(setup.service->files().lock);
    (void)save_conversation_locked(setup.service->files(), record);
  }
  const std::string text = answer_text(20 * 1024);
  for (auto _ : state) {
    Status stored =
        update_message(setup.service->files(), cid, "answer", Json{{"content", text}},
                       [](const Json& m) { return m.value("status", "") == "streaming"; });
    if (!stored) state.SkipWithError(stored.error().c_str());
  }
  state.counters["of_interval"] =
      benchmark::Counter(static_cast<double>(state.iterations()) *
                             std::chrono::duration<double>(kPartialAnswerStoreInterval).count(),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PartialAnswerStore)
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OfferThatStartsAStore(benchmark::State& state) {
  Setup setup;
  const std::string cid = "long-conversation";
  Json record = conversation_of(cid, 1000);
  {
    std::lock_guard guard(setup.service->files().lock);
    (void)save_conversation_locked(setup.service->files(), record);
  }
  BegunAnswer answer{cid, "answer", 1, std::make_shared<CancelSignal>(),
                     std::make_shared<PartialText>()};
  std::optional<PartialAnswerStore> store;
  answer.partial->append(answer_text(20 * 1024));
  for (auto _ : state) {
    state.PauseTiming();
    store.reset();  // the last store ends, outside the timing
    store.emplace(*setup.service, answer, std::chrono::milliseconds(0));
    answer.partial->append("x");
    state.ResumeTiming();
    store->offer();
  }
  store.reset();
}
BENCHMARK(BM_OfferThatStartsAStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
