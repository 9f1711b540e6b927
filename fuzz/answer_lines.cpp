// The streamed answer's reader: reply bytes cut into pieces anywhere must give the same events
// as the whole reply, every push must serialise, and the stored partial text must be the sum
// of the pushed chunks.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "ask/answer_stream.hpp"
#include "convo/service.hpp"
#include "fuzz_support.hpp"
#include "util/event_sink.hpp"

using namespace vantrelo;

namespace {

struct Run {
  std::vector<std::string> texts;  // the chunk pushes in order
  AnswerProgress progress;
  std::string partial;
};

// Keeps the chunk pushes in order; every payload is serialised as a page would receive it.
class ChunkSink : public EventSink {
 public:
  explicit ChunkSink(Run& run) : run_(run) {}
  void emit(std::string_view, std::string_view event, const Json& payload) override {
    (void)dump_compact(payload);
    if (event == "vantrelo:llmChunk") run_.texts.push_back(json_string_or_empty(payload, "text"));
  }

 private:
  Run& run_;
};

Run read_reply(const std::vector<std::string_view>& pieces) {
  Run run;
  auto service =
      new_conversation_service(std::make_shared<ConversationFiles>(fuzz::scratch_dir() / "store"),
                               std::make_shared<ChunkSink>(run));
  PartialText partial;
  const std::string cid = "c1", mid = "m1";
  AnswerEventContext context{cid, mid, partial, *service};
  AnswerReader reader(context, run.progress);
  for (std::string_view piece : pieces)
    fuzz::check(reader.feed(piece), "line under the cap refused");
  reader.finish();
  run.partial = partial.copy();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::size_t cuts = in.ConsumeIntegralInRange<std::size_t>(0, 6);
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < cuts; ++i) at.push_back(in.ConsumeIntegral<std::uint16_t>());
  const std::string body = in.ConsumeRemainingBytesAsString();

  std::vector<std::string_view> pieces;
  std::string_view rest = body;
  for (std::size_t n : at) {
    n = std::min(n % (body.size() + 1), rest.size());
    pieces.push_back(rest.substr(0, n));
    rest.remove_prefix(n);
  }
  pieces.push_back(rest);

  Run whole = read_reply({body});
  Run cut = read_reply(pieces);
  fuzz::check(whole.texts == cut.texts, "chunks differ with the cut points");
  fuzz::check(whole.progress.error == cut.progress.error, "error differs with the cut points");
  fuzz::check(whole.progress.usage == cut.progress.usage, "usage differs with the cut points");
  fuzz::check(whole.progress.model == cut.progress.model, "model differs with the cut points");
  std::string joined;
  for (const auto& t : whole.texts) joined += t;
  fuzz::check(whole.progress.answer == joined, "answer is not the sum of its chunks");
  fuzz::check(whole.partial == joined, "partial text is not the sum of its chunks");

  // Fed a byte at a time, nothing is buffered past the cap: a longer line stops the reader
  // before it is handed on.
  LineSplitter small(16);
  std::size_t longest = 0;
  auto on_line = [&](std::string_view line) { longest = std::max(longest, line.size()); };
  for (std::size_t i = 0;
       i < body.size() && small.feed(std::string_view(body).substr(i, 1), on_line); ++i) {
  }
  fuzz::check(longest <= 16, "a line over the cap was handed on");
  return 0;
}
