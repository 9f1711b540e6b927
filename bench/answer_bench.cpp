// The streamed answer's native time per chunk (run inside scripts/session: the conversation
// store is sealed under the keyring's key).
//
// BM_ChunkToPush: from the bytes of one "data: " line as libcurl hands them over to the
// "vantrelo:llmChunk" push having been made (the event sink serialises the payload, as the shell
// does before handing it to the page), over a 5,000-chunk answer.
// BM_StreamedAnswer5000: a whole 5,000-chunk answer through real HTTP from the fake back end,
// question stored to answer stored; reported per chunk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "api/api_client.hpp"
#include "ask/answer_stream.hpp"
#include "config/config_store.hpp"
#include "convo/files.hpp"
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

}  // namespace

BENCHMARK_MAIN();
