// The profile and model tool channels against the fake back end: the upload check, what each
// tool sends, answers and keeps in the settings.
#include <gtest/gtest.h>

#include "api/api_client.hpp"
#include "app/app_state.hpp"
#include "config/config_store.hpp"
#include "ipc/dispatch.hpp"
#include "ipc/tools_channels.hpp"
#include "support/event_recorder.hpp"
#include "support/fake_backend.hpp"
#include "support/temp_dir.hpp"
#include "token/token_store.hpp"
#include "util/base64.hpp"

namespace vantrelo {
namespace {

using testing::FakeBackend;
using testing::Reply;
using testing::TempDir;

// Both parameters are Json rather than strings so that a case can pass a number or null and reach
// the checks for wrongly typed fields.
Json upload(Json name, Json data) { return Json{{"name", name}, {"dataBase64", data}}; }
// The same bytes serve every accepted name, cv.md as well as CV.PDF, so the accepted type depends
// on the extension and not on the content.
const std::string kPdf = base64_encode("%PDF-1.4 tiny");

TEST(UploadCheck, NamesTypesAndSizes) {
  struct Case {
    const char* what;
    Json payload;
    // No expected name begins with "!", so the prefix alone tells the loop which branch to check.
    std::string want;  // the checked name, or "!" + the error text
  };
  const std::string long_ok = std::string(251, 'a') + ".pdf";   // 255 characters
  // 252 letters plus ".pdf" make 256 characters. The cut to 255 comes before the extension is
  // examined, so the case ends in an unsupported ".pd" and not in a shortened but accepted name.
  const std::string long_cut = std::string(252, 'a') + ".pdf";  // the "f" is cut off
  // With ".pdf" added this is 255 characters but 506 bytes. Its case passes uncut, which pins the
  // limit to characters; a limit counted in bytes would cut the name in the middle.
  std::string wide;                                             // 251 two-byte letters
  for (int i = 0; i < 251; ++i) wide += "\xC3\xA9";
  // Empty and "." components are skipped and the last one left is the name, so "a//b/./cv.md/"
  // gives "cv.md", while ".." in that place is refused. The name with a NUL needs its explicit
  // length of 7, since a plain literal would end at "a". Data that does not decode and data that
  // is absent have different errors: "AQI" lacks its fourth character, while null and "" both
  // count as an empty file. A payload that is no object fails on the name first.
  const Case cases[] = {
      {"upper-case extension keeps its case", upload("CV.PDF", kPdf), "CV.PDF"},
      {"directory part dropped", upload("home/me/cv.pdf", kPdf), "cv.pdf"},
      {"repeated, trailing and dot components", upload("a//b/./cv.md/", kPdf), "cv.md"},
      {"255 characters", upload(long_ok, kPdf), long_ok},
      {"255 characters of two bytes each", upload(wide + ".pdf", kPdf), wide + ".pdf"},
      {"cut before the extension", upload(long_cut, kPdf), "!Unsupported file type: .pd"},
      {"no extension", upload("README", kPdf), "!Unsupported file type: (none)"},
      {"only a leading dot", upload(".pdf", kPdf), "!Unsupported file type: (none)"},
      {"empty extension", upload("cv.", kPdf), "!Unsupported file type: (none)"},
      {"zip", upload("a.ZIP", kPdf), "!Unsupported file type: .zip"},
      {"empty name", upload("", kPdf), "!Invalid file name"},
      {"separators only", upload("///", kPdf), "!Invalid file name"},
      {"parent as last component", upload("docs/..", kPdf), "!Invalid file name"},
      {"name not a string", upload(7, kPdf), "!Invalid file name"},
      {"NUL in the name", upload(std::string("a\0b.pdf", 7), kPdf), "!Invalid file name"},
      {"missing padding", upload("a.txt", "AQI"), "!No file data provided"},
      {"not base64", upload("a.txt", "**=="), "!No file data provided"},
      {"no data", upload("a.txt", nullptr), "!The file is empty"},
      {"empty data", upload("a.txt", ""), "!The file is empty"},
      {"payload not an object", Json::array(), "!Invalid file name"},
  };
  for (const auto& c : cases) {
    auto r = check_upload(c.payload);
    if (c.want.starts_with("!")) {
      // A fatal check, because the next line reads the error, which only a failed result has. It
      // also ends the remaining cases.
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.want.substr(1)) << c.what;
    } else {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
      EXPECT_EQ(r->name, c.want) << c.what;
    }
  }
  // Exactly the largest accepted size. The limit applies to the decoded bytes: 15,728,640 of them
  // travel as 20,971,520 base64 characters and still pass.
  const std::string limit(MAX_UPLOAD_BYTES, 'x');
  auto at_limit = check_upload(upload("big.txt", base64_encode(limit)));
  ASSERT_TRUE(at_limit.ok());
  // The size is written out instead of using the constant, so changing the constant fails here and
  // draws attention to the "15 MB" in the error text.
  EXPECT_EQ(at_limit->bytes.size(), 15u * 1024 * 1024);
  // One byte more is enough to be refused, so the limit itself is inclusive.
  auto over = check_upload(upload("big.txt", base64_encode(limit + "x")));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error(), "The file is too large (limit 15 MB)");
}

// GoogleTest builds a new fixture for each test, so settings, token, canned replies and the
// request count start afresh. Within one test they carry over from call to call.
class ToolChannels : public ::testing::Test {
 protected:
  // The settings and the token store must exist before the client, which is built from both. No
  // server address is set yet; a test that needs one calls sign_in afterwards, and the client
  // already built has to pick it up. A fatal failure here keeps the test body from running.
  void SetUp() override {
    app.config = load_config_store(dir.path());
    app.token = new_token_store(dir.path());
    auto built = build_api_client(app.config, app.token);
    ASSERT_TRUE(built.ok()) << built.error();
    app.api = *built;
  }
  // Without this call the tools answer with kNotConfiguredText and send nothing. The token is what
  // the requests later show as "Bearer tok-7".
  void sign_in() {
    set_config_value(*app.config, "serverUrl", backend.base_url());
    app.token->set_token("tok-7");
  }
  // Sends one payload as the only argument, always from the "setup" window. A tool that fails
  // still counts as a successful dispatch and reports through "success" and "error" in its answer;
  // only a failed dispatch trips the check here. That check is non-fatal because fatal ones need a
  // void function, so the caller gets null and its own comparison fails too.
  Json call(const std::string& channel, Json payload) {
    auto r = dispatch_channel(channel_table(), &app, "setup", channel, Json::array({payload}));
    EXPECT_TRUE(r.ok()) << channel << ": " << (r.ok() ? "" : r.error());
    return r.ok() ? *r : Json();
  }
  // Gives null as long as nothing has been stored, which the first cases of the table rely on.
  Json resume() { return get_config_value(*app.config, "resumeData"); }

  // Declared first and so destroyed last, after the app state whose stores were loaded from this
  // directory.
  TempDir dir;
  FakeBackend backend;
  AppState app;
};

// There is no sign_in here on purpose. The bad file type is reported although no server is set,
// and the good file gets as far as the missing server.
TEST_F(ToolChannels, UploadCheckComesBeforeTheServerCheck) {
  EXPECT_EQ(call("vantrelo:parseResume", upload("a.zip", kPdf)),
            (Json{{"error", "Unsupported file type: .zip"}, {"success", false}}));
  EXPECT_EQ(call("vantrelo:parseFile", upload("a.pdf", kPdf)),
            (Json{{"error", std::string(kNotConfiguredText)}, {"success", false}}));
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(ToolChannels, EachToolSendsAnswersAndKeeps) {
  sign_in();
  struct Case {
    const char* what;
    std::string channel;
    Json payload;
    std::string path;
    Reply reply;
    // The null also selects the method the fake back end answers to.
    Json sent;    // request body (null: a GET)
    Json answer;  // the channel's reply
    // Compared after every case, so tools that must leave the résumé alone are checked as well.
    Json stored;  // "resumeData" afterwards
  };
  const Json models{{"models", Json::array({Json{{"id", "m1"}, {"label", "M1"}}})}, {"total", 1}};
  const Json parsed{{"name", "Ada"}, {"rawText", "cv text"}};
  // The order matters, because "resumeData" carries over. It is null until "résumé kept" stores
  // the parsed object, the failing cases after it must leave that object as it was, and the later
  // enhancements add or overwrite only "aiSummary", even with null when the reply has no value.
  // Missing request fields are sent as null and unknown ones such as "extra" are dropped. A
  // "success" from the server wins over the default true, as "models saying no" shows.
  const Case cases[] = {
      {"models", "vantrelo:discoverModels", nullptr, "/v1/models", Reply::json(200, models),
       nullptr, Json{{"models", models["models"]}, {"success", true}, {"total", 1}}, nullptr},
      {"models as a list", "vantrelo:discoverModels", nullptr, "/v1/models",
       Reply::json(200, Json::array({1})), nullptr, Json{{"success", true}}, nullptr},
      {"models saying no", "vantrelo:discoverModels", nullptr, "/v1/models",
       Reply::json(200, Json{{"success", false}}), nullptr, Json{{"success", false}}, nullptr},
      {"probe without a model", "vantrelo:probeModel", Json::object(), "/v1/models/probe",
       Reply::json(200, Json{{"reasoning", nullptr}, {"vision", true}}), Json{{"model", nullptr}},
       Json{{"reasoning", nullptr}, {"success", true}, {"vision", true}}, nullptr},
      {"fetch a page", "vantrelo:fetchUrl", Json{{"url", "https://example.org/"}}, "/v1/fetch-url",
       Reply::json(200, Json{{"text", "Hello"}, {"url", "https://example.org/"}}),
       Json{{"url", "https://example.org/"}},
       Json{{"success", true}, {"text", "Hello"}, {"url", "https://example.org/"}}, nullptr},
      {"tidy", "vantrelo:tidy", Json{{"language", "de"}, {"text", "hallo"}, {"extra", 1}},
       "/v1/tidy", Reply::json(200, Json{{"tidied", "Hallo."}}),
       Json{{"language", "de"}, {"text", "hallo"}}, Json{{"success", true}, {"text", "Hallo."}},
       nullptr},
      {"tidy without an answer", "vantrelo:tidy", Json{{"text", 5}}, "/v1/tidy",
       Reply::json(200, Json::object()), Json{{"language", nullptr}, {"text", 5}},
       Json{{"success", true}, {"text", nullptr}}, nullptr},
      {"summary", "vantrelo:summarizeJD", Json{{"model", "m1"}, {"text", "JD"}}, "/v1/summarize",
       Reply::json(200, Json{{"summary", "Short"}}), Json{{"model", "m1"}, {"text", "JD"}},
       Json{{"success", true}, {"summary", "Short"}}, nullptr},
      {"file text trimmed", "vantrelo:parseFile", upload("notes.txt", kPdf), "/v1/resume/parse",
       Reply::json(200, Json{{"rawText", "  the words \n"}}),
       Json{{"data", kPdf}, {"fileName", "notes.txt"}},
       Json{{"success", true}, {"text", "the words"}}, nullptr},
      {"file without text", "vantrelo:parseFile", upload("notes.txt", kPdf), "/v1/resume/parse",
       Reply::json(200, Json{{"rawText", 3}}), Json{{"data", kPdf}, {"fileName", "notes.txt"}},
       Json{{"success", true}, {"text", ""}}, nullptr},
      {"résumé kept", "vantrelo:parseResume", upload("dir/CV.PDF", kPdf), "/v1/resume/parse",
       Reply::json(200, parsed), Json{{"data", kPdf}, {"fileName", "CV.PDF"}},
       Json{{"data", parsed}, {"success", true}}, parsed},
      {"résumé reply that is no object keeps the old one", "vantrelo:parseResume",
       upload("cv.pdf", kPdf), "/v1/resume/parse", Reply::json(200, Json::array({parsed})),
       Json{{"data", kPdf}, {"fileName", "cv.pdf"}},
       Json{{"error", "The server sent no résumé data."}, {"success", false}}, parsed},
      {"empty résumé reply keeps the old one", "vantrelo:parseResume", upload("cv.pdf", kPdf),
       "/v1/resume/parse", Reply::text(200, "", "application/json"),
       Json{{"data", kPdf}, {"fileName", "cv.pdf"}},
       Json{{"error", "The server sent no résumé data."}, {"success", false}}, parsed},
      // Kept in the settings and sent with every question: a bound, with a clear text.
      {"résumé over 1 MB keeps the old one", "vantrelo:parseResume", upload("cv.pdf", kPdf),
       "/v1/resume/parse", Reply::json(200, Json{{"rawText", std::string(kMaxResumeBytes, 'w')}}),
       Json{{"data", kPdf}, {"fileName", "cv.pdf"}},
       Json{{"error", "The résumé is too large to keep (limit 1 MB)"}, {"success", false}}, parsed},
      {"a summary that takes the résumé over 1 MB is not kept", "vantrelo:enhanceResume",
       Json::object(), "/v1/resume/enhance",
       Reply::json(200, Json{{"enhanced", std::string(kMaxResumeBytes, 's')}}),
       Json{{"model", nullptr}, {"rawText", nullptr}},
       Json{{"error", "The résumé is too large to keep (limit 1 MB)"}, {"success", false}}, parsed},
      {"enhanced summary added", "vantrelo:enhanceResume", Json{{"model", "m1"}, {"rawText", "cv"}},
       "/v1/resume/enhance", Reply::json(200, Json{{"enhanced", "Great"}}),
       Json{{"model", "m1"}, {"rawText", "cv"}}, Json{{"success", true}, {"summary", "Great"}},
       Json{{"aiSummary", "Great"}, {"name", "Ada"}, {"rawText", "cv text"}}},
      {"server failure stores nothing", "vantrelo:enhanceResume", Json::object(),
       "/v1/resume/enhance", Reply::json(500, Json{{"error", "model busy"}}),
       Json{{"model", nullptr}, {"rawText", nullptr}},
       Json{{"error", "model busy"}, {"success", false}},
       Json{{"aiSummary", "Great"}, {"name", "Ada"}, {"rawText", "cv text"}}},
      {"enhancement without a value", "vantrelo:enhanceResume", Json::object(),
       "/v1/resume/enhance", Reply::json(200, Json::object()),
       Json{{"model", nullptr}, {"rawText", nullptr}},
       Json{{"success", true}, {"summary", nullptr}},
       Json{{"aiSummary", nullptr}, {"name", "Ada"}, {"rawText", "cv text"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Several cases share a path, so the reply registered last has to replace the earlier one.
    backend.on(c.sent.is_null() ? "GET" : "POST", c.path, c.reply);
    // The count runs on through the table, so each case is measured against its own start.
    const std::size_t before = backend.request_count();
    EXPECT_EQ(call(c.channel, c.payload), c.answer);
    auto reqs = backend.requests();
    // Exactly one request per call. It is fatal because the lines below read the last entry, which
    // would otherwise belong to an earlier case or not exist.
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& req = reqs.back();
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.header("authorization"), "Bearer tok-7");
    if (!c.sent.is_null()) {
      EXPECT_EQ(req.json(), c.sent);
    }
    EXPECT_EQ(resume(), c.stored);
  }
}

// Replies are bounded by their kind: a page fetched as context may be large, a model list not.
TEST_F(ToolChannels, RepliesAreBoundedByTheirKind) {
  sign_in();
  // 2,097,152 characters, used in both replies, so that only the kind of request can explain why
  // one passes and the other is refused.
  const std::string text(2u << 20, 't');
  backend.on("POST", "/v1/fetch-url", Reply::json(200, Json{{"text", text}}));
  backend.on("GET", "/v1/models", Reply::json(200, Json{{"models", Json::array({text})}}));
  EXPECT_EQ(call("vantrelo:fetchUrl", Json{{"url", "https://example.org/"}}),
            (Json{{"success", true}, {"text", text}}));
  EXPECT_EQ(call("vantrelo:discoverModels", nullptr),
            (Json{{"error", "The server's reply is larger than 1 MB"}, {"success", false}}));
}

TEST_F(ToolChannels, EnhancingWithoutAStoredResumeStartsAnObject) {
  sign_in();
  // A stored value that is a string has no place for a summary. It is replaced by a new object,
  // and the old text is gone afterwards.
  set_config_value(*app.config, "resumeData", "plain text");
  backend.on("POST", "/v1/resume/enhance", Reply::json(200, Json{{"enhanced", "S"}}));
  EXPECT_EQ(call("vantrelo:enhanceResume", Json{{"rawText", "x"}}),
            (Json{{"success", true}, {"summary", "S"}}));
  EXPECT_EQ(resume(), (Json{{"aiSummary", "S"}}));
}

TEST_F(ToolChannels, UpdateChannelsAnswerAndReportToTheCallingWindow) {
  sign_in();
  auto events = std::make_shared<testing::EventRecorder>();
  // The recorder has to be in place before the download, which reports its progress through it.
  app.events = events;
  // The digest has the right length but does not match the bytes served below, so the download
  // ends in the checksum error. The address leads back to the fake back end.
  const Json artifact{{"os", "linux"},
                      {"ext", "deb"},
                      {"kind", "installer"},
                      {"file", "v.deb"},
                      {"sha256", std::string(64, '0')},
                      {"url", backend.base_url() + "/f/v.deb"},
                      {"version", "9.0.0"}};
  backend.on("GET", "/downloads/latest.json",
             Reply::json(200, Json{{"artifacts", Json::array({artifact})}}));
  backend.on("GET", "/f/v.deb", Reply::text(200, "bytes", "application/octet-stream"));

  Json check = call("vantrelo:checkUpdate", nullptr);
  EXPECT_EQ(check["updateAvailable"], true);
  EXPECT_EQ(check["latest"], "9.0.0");

  // Dispatched directly because call() is tied to "setup" and would add an argument. The different
  // window name proves that progress goes to the window that asked.
  auto r =
      dispatch_channel(channel_table(), &app, "overlay", "vantrelo:downloadUpdate", Json::array());
  ASSERT_TRUE(r.ok());
  // This channel reports its outcome under "ok", not under "success" as the tool channels do.
  EXPECT_EQ(*r, (Json{{"error", "The download did not match its checksum and was discarded."},
                      {"ok", false}}));
  auto pushed = events->events();
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0].window, "overlay");
  EXPECT_EQ(pushed[0].event, "vantrelo:updateProgress");
  // The body "bytes" has 5 bytes, so 5 of 5 gives 100 percent. Progress reaches 100 even though
  // the file is then discarded, so it says nothing about the checksum.
  EXPECT_EQ(pushed[0].payload, (Json{{"got", 5}, {"pct", 100}, {"total", 5}}));
}

}  // namespace
}  // namespace vantrelo
