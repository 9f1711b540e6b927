// Conversation store timings, sealed under the keyring's key (run inside scripts/session):
// the first list after opening a store of 1k/10k/50k conversations (after a normal end of the
// last run and after a kill) and a later one, a message appended in such a store, one appended
// to a conversation of 1k/10k messages, and the title of a large question made of image links.
//   scripts/session build/bench/bench_convo [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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
  std::snprintf(stamp, sizeof stamp, "2026-01-01T%02zu:%02zu:%02zu.%03zuZ", (n / 3600000) % 24,
                (n / 60000) % 60, (n / 1000) % 60, n % 1000);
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

// `count` sealed conversations of two messages and their sealed index, made once per count
// and kept for the whole run.
struct ManyConversations {
  ScratchDir scratch;
  fs::path dir;
  std::shared_ptr<ConversationFiles> files;
  std::string cursor;  // the id of the one in the middle, to page from there
  std::string newest;  // the id of the newest, the one appended to

  explicit ManyConversations(std::size_t count) : dir(scratch.path / "conversations") {
    fs::create_directories(dir);
    SummaryList summaries;
    // Written over the past hours, as a store grows: none in the second its index is written.
    const auto written = fs::file_time_type::clock::now() - std::chrono::hours(1);
    for (std::size_t i = 0; i < count; ++i) {
      std::string id = new_uuid();
      Json c = conversation(id, i, 2);
      const fs::path file = dir / (id + ".json");
      write_plain_file(file, seal_envelope(dump_compact(c)));
      fs::last_write_time(file, written);
      summaries.emplace_back(summarize_conversation(c));
    }
    sort_by_updated_at(summaries);
    cursor = *summaries[count / 2].id();
    newest = *summaries[0].id();
    files = std::make_shared<ConversationFiles>(dir);
    {
      std::lock_guard guard(files->lock);
      write_index_locked(*files, std::move(summaries));
    }
    flush_conversation_index(*files);
    // As a run that ended normally leaves it: opened once, the index vouches for the folder.
    ConversationFiles opened(dir);
    (void)list_conversation_summaries(opened);
  }
};

ManyConversations& many(std::size_t count) {
  static std::map<std::size_t, std::unique_ptr<ManyConversations>> made;
  auto& m = made[count];
  if (!m) m = std::make_unique<ManyConversations>(count);
  return *m;
}

void counts(benchmark::internal::Benchmark* b) {
  b->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
}

// A page of 50 from the middle of a store that is open and listed before.
void BM_WarmList(benchmark::State& state) {
  auto& m = many(static_cast<std::size_t>(state.range(0)));
  auto service = new_conversation_service(m.files, nullptr);
  for (auto _ : state) {
    Json page = service->list_conversations_page(50, m.cursor).value();
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_WarmList)->Apply(counts);

// The same page from a fresh store handle, what the first list after a start does: the index is
// opened and parsed and compared with the files every time.
void BM_FirstList(benchmark::State& state) {
  auto& m = many(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto files = std::make_shared<ConversationFiles>(m.dir);
    auto service = new_conversation_service(files, nullptr);
    Json page = service->list_conversations_page(50, m.cursor).value();
    benchmark::DoNotOptimize(page);
    state.PauseTiming();
    service.reset();
    files.reset();  // anything it still has to write is not part of the list
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstList)->Apply(counts);

// The same after a run that was killed once it had saved something: the directory changed after
// the index was written, so the open compares every conversation file with the index.
void BM_FirstListAfterAKill(benchmark::State& state) {
  auto& m = many(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    fs::last_write_time(m.dir, fs::file_time_type::clock::now());
    auto files = std::make_shared<ConversationFiles>(m.dir);
    state.ResumeTiming();
    auto service = new_conversation_service(files, nullptr);
    Json page = service->list_conversations_page(50, m.cursor).value();
    benchmark::DoNotOptimize(page);
    state.PauseTiming();
    service.reset();
    files.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstListAfterAKill)->Apply(counts);

// One message appended to a short conversation of a store holding that many conversations.
void BM_AppendAmongConversations(benchmark::State& state) {
  auto& m = many(static_cast<std::size_t>(state.range(0)));
  const Json original = *load_conversation(*m.files, m.newest);
  std::size_t n = 0;
  for (auto _ : state) {
    if (++n % 50 == 0) {  // keep the conversation short
      state.PauseTiming();
      Json c = original;
      std::lock_guard guard(m.files->lock);
      (void)save_conversation_locked(*m.files, c);
      state.ResumeTiming();
    }
    auto stored = append_message(
        *m.files, m.newest,
        Json{{"content", "One more question of ordinary length?"}, {"role", "user"}});
    if (!stored) state.SkipWithError(stored.error().c_str());
  }
  state.counters["sealed"] = has_storage_key() ? 1 : 0;
}
BENCHMARK(BM_AppendAmongConversations)->Apply(counts);

// One message appended to a conversation of that many messages (the only one in its store).
void BM_AppendToConversationOf(benchmark::State& state) {
  const auto messages = static_cast<std::size_t>(state.range(0));
  ScratchDir scratch;
  const fs::path dir = scratch.path / "conversations";
  auto files = std::make_shared<ConversationFiles>(dir);
  const std::string id = new_uuid();
  Json c = conversation(id, 1, messages);
  {
    std::lock_guard guard(files->lock);
    (void)save_conversation_locked(*files, c);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    if (++n % 50 == 0) {  // keep the conversation near its size
      state.PauseTiming();
      Json again = c;
      std::lock_guard guard(files->lock);
      (void)save_conversation_locked(*files, again);
      state.ResumeTiming();
    }
    auto stored = append_message(
        *files, id, Json{{"content", "One more question of ordinary length?"}, {"role", "user"}});
    if (!stored) state.SkipWithError(stored.error().c_str());
  }
  state.counters["sealed"] = has_storage_key() ? 1 : 0;
}
BENCHMARK(BM_AppendToConversationOf)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A 400 KiB question of image links, whose title is derived with the files lock held.
void BM_TitleOf400KiBOfImageLinks(benchmark::State& state) {
  std::string text;
  while (text.size() < 400 * 1024) text += "![screen](attachment:abc) ";
  for (auto _ : state) benchmark::DoNotOptimize(derive_conversation_title(text));
}
BENCHMARK(BM_TitleOf400KiBOfImageLinks)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
