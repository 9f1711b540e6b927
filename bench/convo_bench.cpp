// Conversation store timings, sealed under the keyring's key (run inside scripts/session):
// a page of 50 out of 10,000 conversations, one message appended to a conversation of
// 1,000 messages, and the title of a large question made of image links.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "convo/files.hpp"
#include "convo/index.hpp"
#include "convo/messages.hpp"
#include "convo/service.hpp"
#include "convo/title.hpp"
#include "secret/envelope.hpp"
#include "secret/storage_key.hpp"
#include "util/json.hpp"
#include "util/random.hpp"
#include "util/time.hpp"

namespace fs = std::filesystem;
using namespace vantrelo;

namespace {

struct ScratchDir {
  fs::path path = fs::temp_directory_path() / ("vantrelo-bench-" + new_uuid_hex());
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_plain_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

Json conversation(const std::string& id, std::size_t n, std::size_t messages) {
  Json msgs = Json::array();
  for (std::size_t i = 0; i < messages; ++i) {
    msgs.push_back(Json{{"content", "A question or an answer of ordinary length, about " +
                                        std::to_string(i) + " things, with some more words."},
                        {"id", new_uuid()},
                        {"role", i % 2 ? "ai" : "user"}});
  }
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "2026-01-01T00:00:%02zu.%03zuZ", (n / 1000) % 60, n % 1000);
  return Json{{"attachments", Json::array()},
              {"createdAt", stamp},
              {"id", id},
              {"messages", std::move(msgs)},
              {"mode", "general"},
              {"status", "complete"},
              {"title", "Conversation " + std::to_string(n)},
              {"updatedAt", stamp},
              {"version", 1}};
}

// 10,000 sealed conversations and their sealed index, made once.
struct ManyConversations {
  ScratchDir scratch;
  std::shared_ptr<ConversationFiles> files;
  std::string cursor;  // the id of the 5,000th, to page from the middle

  ManyConversations() {
    const fs::path dir = scratch.path / "conversations";
    fs::create_directories(dir);
    SummaryList summaries;
    for (std::size_t i = 0; i < 10000; ++i) {
      std::string id = new_uuid();
      Json c = conversation(id, i, 2);
      write_plain_file(dir / (id + ".json"), seal_envelope(dump_compact(c)));
      summaries.push_back(summarize_conversation(c));
    }
    sort_by_updated_at(summaries);
    cursor = summaries[4999]["id"].get<std::string>();
    files = std::make_shared<ConversationFiles>(dir);
    std::lock_guard guard(files->lock);
    write_index_locked(*files, std::move(summaries));
  }
};

ManyConversations& many() {
  static ManyConversations m;
  return m;
}

void BM_ListPageOf50From10000(benchmark::State& state) {
  auto service = new_conversation_service(many().files, nullptr);
  for (auto _ : state) {
    Json page = service->list_conversations_page(50, many().cursor);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPageOf50From10000)->Unit(benchmark::kMillisecond);

// The same page from a fresh store handle: the index is opened and parsed every time.
void BM_ListPageOf50From10000FirstOpen(benchmark::State& state) {
  for (auto _ : state) {
    auto files = std::make_shared<ConversationFiles>(many().files->dir);
    auto service = new_conversation_service(files, nullptr);
    Json page = service->list_conversations_page(50, many().cursor);
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_ListPageOf50From10000FirstOpen)->Unit(benchmark::kMillisecond);

void BM_AppendTo1000MessageConversation(benchmark::State& state) {
  ScratchDir scratch;
  const fs::path dir = scratch.path / "conversations";
  auto files = std::make_shared<ConversationFiles>(dir);
  const std::string id = new_uuid();
  Json c = conversation(id, 1, 1000);
  {
    std::lock_guard guard(files->lock);
    (void)save_conversation_locked(*files, c);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    if (++n % 50 == 0) {  // keep the conversation near 1,000 messages
      state.PauseTiming();
      std::lock_guard guard(files->lock);
      (void)save_conversation_locked(*files, c);
      state.ResumeTiming();
    }
    auto stored = append_message(
        *files, id, Json{{"content", "One more question of ordinary length?"}, {"role", "user"}});
    if (!stored) state.SkipWithError(stored.error().c_str());
  }
  state.counters["sealed"] = has_storage_key() ? 1 : 0;
}
BENCHMARK(BM_AppendTo1000MessageConversation)->Unit(benchmark::kMillisecond);

// A 400 KiB question of image links, whose title is derived with the files lock held.
void BM_TitleOf400KiBOfImageLinks(benchmark::State& state) {
  std::string text;
  while (text.size() < 400 * 1024) text += "![screen](attachment:abc) ";
  for (auto _ : state) benchmark::DoNotOptimize(derive_conversation_title(text));
}
BENCHMARK(BM_TitleOf400KiBOfImageLinks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
