// The setup page's context and model choice in the real program against the fake back end:
// files and the résumé parsed by the back end, the context saved as typed, the catalogue, a
// failed discovery with the hand-typed model, a test of a model, and sign-out. One program, one
// application: the tests run in order and each says what state it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "renderer/setup/setup_support.hpp"
#include "support/page_app.hpp"
#include "util/json.hpp"

namespace vantrelo {
namespace {

using namespace std::chrono_literals;
using testing::kBodyShown;
using testing::PageApp;
using testing::RecordedRequest;
using testing::Reply;

constexpr const char* kToken = "tok-context-1";

// Whether the catalogue can be listed; switched off by the failed-discovery test.
std::atomic<bool> models_listed{true};

// Serves both as the parser's answer and as the record expected in the settings file, so a field
// lost or changed between the two shows up. The counts fit the text: 12 characters, a line break
// and 32 more make 45, and 2 + 5 words make 7.
Json resume_body() {
  return Json{{"parsed", true},
              {"fileName", "ada-cv.pdf"},
              {"rawText", "Ada Lovelace\nAnalyst of the Analytical Engine"},
              {"wordCount", 7},
              {"charCount", 45},
              {"preview", "Ada Lovelace — Analyst"},
              {"skills", Json::array({"mathematics", "programming"})}};
}

// Registers the fake back end's answers once, on the first call, before a test signs in. Tests
// should reach the program through this function: going to PageApp::get() first could let the page
// ask for something that has no answer yet.
PageApp& app() {
  static PageApp& a = []() -> PageApp& {
    PageApp& p = PageApp::get();
    auto& b = p.backend();
    b.on("POST", "/v1/login", Reply::json(200, {{"token", kToken}}));
    b.on("GET", "/v1/me", Reply::json(200, {{"email", "ada@example.com"}}));
    // A function and not a fixed reply, so that models_listed is looked at for each request and a
    // test can switch the outcome while the program runs.
    b.on("GET", "/v1/models", [](const RecordedRequest&) {
      if (!models_listed) return Reply::json(502, {{"error", "The provider does not list models"}});
      // The two entries differ on purpose. The first has a label, a capability and its source but
      // no context length; the second has a length but no label and empty capabilities. Together
      // they cover the fallback name, the context figure and the note about inferred capabilities.
      return Reply::json(200, {{"models", Json::array({Json{{"id", "gpt-4o"},
                                                            {"label", "GPT-4o"},
                                                            {"capabilities", {{"vision", true}}},
                                                            {"capabilitySource", "metadata"}},
                                                       Json{{"id", "deepseek-r1"},
                                                            {"capabilities", Json::object()},
                                                            {"contextLength", 131072}}})}});
    });
    // Vision false and reasoning true are what the model's badges and note must show after the
    // test of a model.
    b.on("POST", "/v1/models/probe",
         Reply::json(200, {{"vision", false}, {"reasoning", true}, {"latencyMs", 812}}));
    // Résumés and background files both go to the parser; it names what it read.
    b.on("POST", "/v1/resume/parse", [](const RecordedRequest& r) {
      // A body that is not JSON becomes an empty object, so the name is empty and the generic
      // answer at the end applies.
      auto body = r.json().value_or(Json::object());
      std::string name = body.value("fileName", "");
      if (name == "broken.pdf") return Reply::json(422, {{"error", "Could not read that PDF"}});
      if (name == "ada-cv.pdf") return Reply::json(200, resume_body());
      // The spaces in front and the line break behind are there to be trimmed: "text of notes.md"
      // has 16 characters, and 16 is the count that the chip and the settings file must show.
      return Reply::json(200, {{"rawText", "  text of " + name + "\n"}});
    });
    // Holds Markdown and a raw HTML tag, so the page has to format the one and show the other as
    // text.
    b.on("POST", "/v1/summarize",
         Reply::json(200, {{"summary", "**Role:** engineer\n- Go\n- <b>SQL</b>"}}));
    return p;
  }();
  return a;
}

// Drops files made in the page on a zone, as a drag from the file manager does.
void drop_files(const std::string& zone, const Json& files) {
  // The list of files is pasted in as JSON, which the script reads as an array literal. A dragover
  // goes before the drop, as in a real drag. The zone is put between quotes unescaped, so it must
  // be a plain element id. Parsing goes on after this returns; callers wait for the status line or
  // the chips.
  app().run("setup",
            "const dt = new DataTransfer();"
            "for (const f of " +
                files.dump() +
                ")"
                "  dt.items.add(new File([f.text], f.name, {type: 'text/plain'}));"
                "const z = document.getElementById('" +
                zone +
                "');"
                "z.dispatchEvent(new DragEvent('dragover', {bubbles: true, cancelable: true, "
                "dataTransfer: dt}));"
                "z.dispatchEvent(new DragEvent('drop', {bubbles: true, cancelable: true, "
                "dataTransfer: dt}));"
                "return null;");
}

// Picks the context keys out of the settings file, so a whole object can be compared without the
// other settings getting in the way. A key that is missing comes out as null, the same as one
// stored as null.
Json context_on_disk() {
  Json s = testing::settings_on_disk(app());
  Json out = Json::object();
  for (const char* key : {"customInstructions", "extraInfo", "additionalInfo", "extraFiles",
                          "jobDescription", "resumeData"}) {
    out[key] = s.contains(key) ? s[key] : Json();
  }
  return out;
}

TEST(SetupContext, SignedInTheCatalogueFillsTheGrid) {
  // The page must be loaded before the sign-in helper works on the gate.
  ASSERT_TRUE(app().wait_loaded("setup"));
  ASSERT_TRUE(sign_in_at_gate(app(), "ada@example.com", "pw")) << page_errors(app());
  // The badge is set once the catalogue is in. Reading the grid before that could find it empty.
  ASSERT_TRUE(wait_text(app(), "key-valid-badge", "2 models"));
  // Gives id, shown name, active flag and context text per card. The fallback to an empty object
  // lets a card without a context element give "" and not an error.
  Json grid = app().run("setup",
                        "return Array.from(document.querySelectorAll('.model-card')).map((c) =>"
                        " [c.dataset.model, c.querySelector('.model-card__name').textContent,"
                        "  c.classList.contains('model-card--active'),"
                        "  (c.querySelector('.model-card__ctx') || {}).textContent || '']);");
  // The first model is active without a click, which is the default pick. The second has no label,
  // so its id is shown, and its length of 131072 is shortened to 131K.
  EXPECT_EQ(grid, Json::parse(R"([["gpt-4o", "GPT-4o", true, ""],
                                  ["deepseek-r1", "deepseek-r1", false, "131K ctx"]])"));
  EXPECT_EQ(text_of(app(), "model-count"), "2 available");
  EXPECT_EQ(text_of(app(), "key-credits"), "");
  ASSERT_TRUE(app().type("setup", "#input-model-filter", "DEEP"));
  // "DEEP" finds deepseek-r1, so the filter ignores case. The count is read without a wait, as
  // filtering is done by the time typing returns.
  EXPECT_EQ(text_of(app(), "model-count"), "1 of 2");
  ASSERT_TRUE(app().type("setup", "#input-model-filter", "nothing"));
  EXPECT_EQ(text_of(app(), "model-grid"), "No model matches that filter.");
  // Clears the filter. With it left in place, the card that a later test clicks would not be in
  // the grid.
  ASSERT_TRUE(app().type("setup", "#input-model-filter", ""));
}

TEST(SetupContext, OptionsThroughTheirCustomSelects) {
  // Closed menus widen nothing: the right column does not scroll sideways.
  Json col = app().run("setup",
                       "const c = document.querySelector('.setup__col');"
                       "return c.scrollWidth <= c.clientWidth;");
  // If the content were wider than the column, scrollWidth would exceed clientWidth and the
  // comparison would be false.
  EXPECT_EQ(col, true);
  // The speech language, searched and chosen with keys.
  ASSERT_TRUE(app().click("setup", "#select-language + .cselect__btn"));
  ASSERT_TRUE(app().type("setup", ".cselect__menu.open .cselect__search input", "java"));
  app().snapshot("setup", "language-search");
  // False means that the page cancelled the key's default: the menu took Enter as its choice.
  EXPECT_EQ(app().key("setup", ".cselect__menu.open .cselect__search input", "Enter"), false);
  Json lang = app().run("setup",
                        "return [document.getElementById('select-language').value,"
                        " document.getElementById('lang-note').hidden,"
                        " document.getElementById('lang-note').textContent];");
  // "java" has picked the entry with the value jv, and the note for a language that is not
  // transcribed live is no longer hidden.
  EXPECT_EQ(
      lang,
      Json::parse(
          R"(["jv", false, "Transcribed after each pause, not live. The microphone needs realtime, so it cannot be used."])"));
  // "Translate into" shows only in the translate mode and keeps its value when hidden.
  auto pick = [](const std::string& select, const std::string& value) {
    // Setting a value from a script fires no event, so the change event is sent by hand. It
    // bubbles, so listeners further up get it too.
    app().run("setup",
              "const s = document.getElementById('" + select + "'); s.value = '" + value +
                  "'; s.dispatchEvent(new Event('change', {bubbles: true})); return null;");
  };
  EXPECT_EQ(app().run("setup", "return document.getElementById('opt-translate-to').hidden;"), true);
  pick("select-default-mode", "translate");
  EXPECT_EQ(app().run("setup", "return document.getElementById('opt-translate-to').hidden;"),
            false);
  // Chosen while the field is visible. The mode then goes back to general, and the value read
  // afterwards must still be "de".
  pick("select-translate-to", "de");
  pick("select-default-mode", "general");
  EXPECT_EQ(app().run("setup",
                      "return [document.getElementById('opt-translate-to').hidden,"
                      " document.getElementById('select-translate-to').value];"),
            Json::parse(R"([true, "de"])"));
  // Goes back to a language without the note, so the later tests do not run with the choice made
  // above.
  pick("select-language", "en");
  EXPECT_EQ(app().run("setup", "return document.getElementById('lang-note').hidden;"), true);
  // "Start with system" is stored as soon as it changes.
  ASSERT_TRUE(app().click("setup", "#chk-start-system"));
  // The click returns before the setting is written, so the file is polled.
  ASSERT_TRUE(
      app().pump_until([] { return testing::settings_on_disk(app())["startWithSystem"] == true; }));
  // The second click restores the setting and also shows that switching off is stored.
  ASSERT_TRUE(app().click("setup", "#chk-start-system"));
  ASSERT_TRUE(app().pump_until(
      [] { return testing::settings_on_disk(app())["startWithSystem"] == false; }));
}

TEST(SetupContext, ATestOfTheChosenModelShowsWhatItSettled) {
  // Picks the model whose catalogue entry has empty capabilities. The note must therefore speak of
  // inferred ones.
  ASSERT_TRUE(app().click("setup", ".model-card[data-model='deepseek-r1']"));
  EXPECT_EQ(text_of(app(), "footer-model"), "deepseek-r1");
  EXPECT_EQ(text_of(app(), "model-detail-note"),
            "Capabilities inferred from the model name: this endpoint does not publish them. "
            "Screenshots are still attachable, but this model may not read them. Speech falls back "
            "to local Whisper.");
  ASSERT_TRUE(app().click("setup", "#btn-probe-vision"));
  ASSERT_TRUE(wait_text(app(), "status", "Tested deepseek-r1."));
  auto probes = app().backend().requests_to("/v1/models/probe");
  // One click sends one request, and its body is just the model's id.
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].json(), (Json{{"model", "deepseek-r1"}}));
  // The first sentence has changed from inferred to tested, because the back end answered vision
  // false.
  EXPECT_EQ(text_of(app(), "model-detail-note"),
            "Tested live: this model rejected an image. Screenshots are still attachable, but "
            "this model may not read them. Speech falls back to local Whisper.");
  Json detail = app().run("setup",
                          "return [document.getElementById('btn-probe-vision').hidden,"
                          " Array.from(document.querySelectorAll('#model-detail-caps .cap-badge'))"
                          "  .map((b) => b.classList.contains('cap-badge--on'))];");
  // The button is hidden once there is a result. The two badges, off and on, follow the answer's
  // vision false and reasoning true.
  EXPECT_EQ(detail, Json::parse("[true, [false, true]]"));
  app().snapshot("setup", "model-tested");
}

TEST(SetupContext, AFailedDiscoveryOffersTheHandTypedModel) {
  // Set before the click, since the back end looks at the flag when the request comes in. The
  // model chosen by the previous test is still selected, and the check of the manual field depends
  // on that.
  models_listed = false;
  ASSERT_TRUE(app().click("setup", "#btn-detect-models"));
  ASSERT_TRUE(wait_text(app(), "key-valid-badge", "Failed"));
  // The back end's own error text is shown, not a general message.
  EXPECT_EQ(text_of(app(), "key-credits"), "The provider does not list models");
  Json manual = app().run("setup",
                          "return [document.getElementById('manual-model').hidden,"
                          " document.getElementById('input-manual-model').value,"
                          " document.getElementById('model-picker').hidden];");
  // The field for a typed name is visible and already holds the model chosen earlier, while the
  // picker is hidden.
  EXPECT_EQ(manual, Json::parse(R"([false, "deepseek-r1", true])"));
  EXPECT_EQ(text_of(app(), "model-detail-note"),
            "Detect models to see what this endpoint supports.");
  // The spaces around the name are dropped before it reaches the footer.
  ASSERT_TRUE(app().type("setup", "#input-manual-model", " my-model "));
  EXPECT_EQ(text_of(app(), "footer-model"), "my-model");
  EXPECT_EQ(text_of(app(), "model-detail-note"),
            "Typed by hand. Capabilities are unknown until tested. Screenshots are still "
            "attachable, but this model may not read them. Speech falls back to local Whisper.");
  app().snapshot("setup", "models-failed");

  // Must be switched back on: the detection below needs the list, and so does the new sign-in in
  // the last test.
  models_listed = true;
  ASSERT_TRUE(app().click("setup", "#btn-detect-models"));
  ASSERT_TRUE(wait_text(app(), "key-valid-badge", "2 models"));
  EXPECT_EQ(app().run("setup", "return document.getElementById('manual-model').hidden;"), true);
  // The typed name is not in the catalogue: the default pick takes its place.
  EXPECT_EQ(text_of(app(), "footer-model"), "gpt-4o");
}

TEST(SetupContext, FilesAndTheResumeAreParsedByTheBackEnd) {
  // Opens the context popup. It stays open to the end of this test, and the next one starts from
  // there.
  ASSERT_TRUE(app().click("setup", "#ctx-item-background"));
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('modal-context').hidden"));
  drop_files("extra-file-drop", Json::array({Json{{"name", "notes.md"}, {"text", "# Notes"}},
                                             Json{{"name", "schema.sql"}, {"text", "create"}},
                                             Json{{"name", "plan.txt"}, {"text", "plan"}}}));
  // The files are parsed one after another, so the message for the last one means that all three
  // are done.
  ASSERT_TRUE(wait_text(app(), "status", "plan.txt attached as context."));
  Json chips =
      app().run("setup",
                "return Array.from(document.querySelectorAll('.extra-file-chip')).map((c) =>"
                " c.querySelector('.extra-file-chip__name').textContent + ' ' +"
                " c.querySelector('.extra-file-chip__size').textContent);");
  // The sizes are those of the trimmed answers: "text of " has 8 characters, so schema.sql with
  // its 10 gives 18 and the two names with 8 give 16.
  EXPECT_EQ(chips,
            Json::parse(R"(["notes.md 16 chars", "schema.sql 18 chars", "plan.txt 16 chars"])"));
  auto parses = app().backend().requests_to("/v1/resume/parse");
  ASSERT_EQ(parses.size(), 3u);
  // One after another, in the order dropped, each as its name and its bytes.
  EXPECT_EQ(parses[0].json(), (Json{{"data", "IyBOb3Rlcw=="}, {"fileName", "notes.md"}}));
  EXPECT_EQ(parses[1].json()->value("fileName", ""), "schema.sql");
  EXPECT_EQ(parses[2].json()->value("fileName", ""), "plan.txt");
  // The files are saved a moment after the last one. That save carries no résumé: it is awaited
  // here, or it could land after the résumé the back end is about to parse is stored.
  ASSERT_TRUE(
      app().pump_until([] { return testing::settings_on_disk(app())["extraFiles"].size() == 3; }));
  app().snapshot("setup", "context-background");

  // A file over the upload limit is refused before it is read or sent.
  app().run("setup",
            "const dt = new DataTransfer();"
            "dt.items.add(new File([new Uint8Array(15728641)], 'huge.txt'));"
            "document.getElementById('extra-file-drop').dispatchEvent("
            " new DragEvent('drop', {bubbles: true, cancelable: true, dataTransfer: dt}));"
            "return null;");
  // The limit is 15 * 1024 * 1024 = 15728640 bytes, and the file has one byte more, so the check
  // is made right at the edge.
  ASSERT_TRUE(wait_text(app(), "status", "Error: The file is too large (limit 15 MB)"));
  // Still the three requests from before, so the large file was not sent.
  EXPECT_EQ(app().backend().requests_to("/v1/resume/parse").size(), 3u);

  // Files dropped together, one refused: the files after it do not hide why once all are in.
  drop_files("extra-file-drop", Json::array({Json{{"name", "broken.pdf"}, {"text", "%PDF"}},
                                             Json{{"name", "later.txt"}, {"text", "later"}}}));
  // Three chips from before plus later.txt make four. The refused file gets none.
  ASSERT_TRUE(
      app().wait_for("setup", "document.querySelectorAll('.extra-file-chip').length === 4"));
  EXPECT_EQ(text_of(app(), "status"), "Error: broken.pdf: Could not read that PDF");
  // Both files were sent, which takes the total from 3 to 5: one refusal does not stop the files
  // after it.
  EXPECT_EQ(app().backend().requests_to("/v1/resume/parse").size(), 5u);
  app().snapshot("setup", "context-background-refused");
  // The index counts from zero, so 3 is the fourth chip, later.txt. Removing it brings the list
  // back to the three files that the next test expects.
  ASSERT_TRUE(app().click("setup", ".extra-file-chip__x[data-index='3']"));
  ASSERT_TRUE(
      app().pump_until([] { return testing::settings_on_disk(app())["extraFiles"].size() == 3; }));

  // The résumé: the back end's record is kept, shown and stored; a failed parse keeps it.
  ASSERT_TRUE(app().click("setup", ".ctx-tab[data-tab='interview']"));
  // Two files are dropped on a zone that takes one. The request count further down shows that the
  // second was not sent.
  drop_files("file-drop", Json::array({Json{{"name", "ada-cv.pdf"}, {"text", "%PDF"}},
                                       Json{{"name", "other.pdf"}, {"text", "%PDF"}}}));
  ASSERT_TRUE(wait_text(app(), "status", "Resume ready. The full text will be sent to the AI."));
  EXPECT_EQ(text_of(app(), "resume-badge"), "Resume Ready");
  // Words and characters come from the back end's record, not from the few bytes that were
  // dropped.
  EXPECT_EQ(text_of(app(), "resume-meta"), "ada-cv.pdf · 7 words · 45 chars");
  EXPECT_EQ(text_of(app(), "resume-preview"), "Ada Lovelace — Analyst");
  // The context is saved a moment after its last change.
  EXPECT_TRUE(app().pump_until([] {
    // Compares the whole record, so the stored résumé must be the parser's answer with nothing
    // left out or added.
    return testing::settings_on_disk(app())["resumeData"] == resume_body();
  })) << testing::settings_on_disk(app())["resumeData"];
  EXPECT_EQ(app().backend().requests_to("/v1/resume/parse").size(), 6u) << "only the first file";

  // A parse that fails must leave the earlier résumé alone, on screen and on disk; both are
  // checked after the error is shown.
  drop_files("file-drop", Json::array({Json{{"name", "broken.pdf"}, {"text", "%PDF"}}}));
  ASSERT_TRUE(wait_text(app(), "status", "Error: Could not read that PDF"));
  EXPECT_EQ(text_of(app(), "resume-meta"), "ada-cv.pdf · 7 words · 45 chars");
  EXPECT_EQ(testing::settings_on_disk(app())["resumeData"], resume_body());
  app().snapshot("setup", "context-interview");
}

TEST(SetupContext, EveryFieldIsOnDiskOnceThePopupCloses) {
  // Depends on the popup left open by the previous test, so this test cannot run by itself.
  ASSERT_TRUE(app().wait_for("setup", "!document.getElementById('modal-context').hidden"));
  ASSERT_TRUE(app().type("setup", "#input-jd", "Senior engineer\nGo and SQL"));
  // 15 characters, a line break and 10 more make 26.
  EXPECT_EQ(text_of(app(), "jd-counter"), "26 chars");
  ASSERT_TRUE(app().click("setup", "#btn-summarize-jd"));
  ASSERT_TRUE(wait_text(app(), "status", "JD analyzed."));
  // The Markdown becomes strong and list elements, while the <b> tag from the summary is escaped
  // and appears as text.
  EXPECT_EQ(
      app().run("setup", "return document.getElementById('jd-summary').innerHTML;"),
      "<strong>Role:</strong> engineer<br><ul><li>Go</li><li>&lt;b&gt;SQL&lt;/b&gt;</li></ul>");

  ASSERT_TRUE(app().click("setup", ".ctx-tab[data-tab='background']"));
  // Typed with spaces at both ends, which must be gone in the stored value.
  ASSERT_TRUE(app().type("setup", "#input-extra-info", "  The billing service  "));
  ASSERT_TRUE(app().type("setup", "#input-additional-info", "Ask about on-call"));
  ASSERT_TRUE(app().click("setup", ".ctx-tab[data-tab='instructions']"));
  ASSERT_TRUE(app().type("setup", "#input-instructions", "Be brief"));
  // A chip adds its text on a new line after what is there, which gives "Be brief\nUse bullet
  // points".
  ASSERT_TRUE(app().click("setup", ".chip[data-text='Use bullet points']"));
  app().snapshot("setup", "context-instructions");
  // Escape closes the popup, which saves what is pending.
  EXPECT_EQ(app().key("setup", "#input-instructions", "Escape"), false);
  ASSERT_TRUE(app().wait_for("setup", "document.getElementById('modal-context').hidden"));

  Json expected = {{"customInstructions", "Be brief\nUse bullet points"},
                   {"extraInfo", "The billing service"},
                   {"additionalInfo", "Ask about on-call"},
                   {"jobDescription", "Senior engineer\nGo and SQL"},
                   {"resumeData", resume_body()}};
  // Waits for the four typed fields, which may reach the file after the popup is gone. The résumé
  // is left out of the wait because the previous test already saw it stored; it is checked
  // afterwards, to show that this save did not drop it.
  ASSERT_TRUE(app().pump_until([&] {
    Json c = context_on_disk();
    return c["customInstructions"] == expected["customInstructions"] &&
           c["extraInfo"] == expected["extraInfo"] &&
           c["additionalInfo"] == expected["additionalInfo"] &&
           c["jobDescription"] == expected["jobDescription"];
  })) << context_on_disk().dump();
  Json c = context_on_disk();
  EXPECT_EQ(c["resumeData"], resume_body());
  ASSERT_EQ(c["extraFiles"].size(), 3u);
  // The trimmed text is what is stored, and charCount is the length of that text, not of the
  // parser's raw answer.
  EXPECT_EQ(c["extraFiles"][0],
            (Json{{"charCount", 16}, {"content", "text of notes.md"}, {"name", "notes.md"}}));

  Json items = app().run("setup",
                         "return Array.from(document.querySelectorAll('.ctx-item')).map((i) =>"
                         " [i.classList.contains('is-set'), i.querySelector('em').textContent]);");
  // The two instruction lines give the first entry. The two one-line background fields and the
  // three files give the second. The résumé only says "added", and the job description shows its
  // 26 characters.
  EXPECT_EQ(items, Json::parse(R"([[true, "2 lines"], [true, "2 lines, 3 files"], [true, "added"],
                                   [true, "26 chars"]])"));
  app().snapshot("setup", "context-card");
  // The console was not cleared in these tests, so the list also covers the failed discovery and
  // the refused files: errors shown to the user must not appear as console errors.
  EXPECT_EQ(app().console_errors("setup"), std::vector<std::string>{});
}

TEST(SetupContext, SignOutEmptiesTheContextOnScreenAndOnDisk) {
  ASSERT_TRUE(app().click("setup", "#btn-sign-out"));
  // The page is read only after the gate is back. The context elements are still in the document
  // behind it, so they can be checked there.
  ASSERT_TRUE(app().wait_for("setup", testing::kGateShown));
  Json page = app().run(
      "setup",
      "return {file: document.getElementById('file-text').textContent,"
      " result: document.getElementById('parse-result').hidden,"
      " files: document.querySelectorAll('.extra-file-chip').length,"
      " jd: document.getElementById('jd-counter').textContent,"
      " summary: document.getElementById('jd-summary').hidden,"
      " items: Array.from(document.querySelectorAll('.ctx-item em')).map((e) => e.textContent),"
      " badge: document.getElementById('key-valid-badge').textContent,"
      " cards: document.querySelectorAll('.model-card').length};");
  // Texts go back to their empty state, and the model cards and the badge are reset along with the
  // context.
  EXPECT_EQ(page, (Json{{"file", "Drop PDF, DOCX, or TXT, or click to browse"},
                        {"result", true},
                        {"files", 0},
                        {"jd", "0 chars"},
                        {"summary", true},
                        {"items", {"none", "none", "none", "none"}},
                        {"badge", "Not connected"},
                        {"cards", 0}}));
  // Read without polling, so the file must already be emptied when the gate appears. The text
  // fields are empty strings and the files an empty list.
  EXPECT_EQ(context_on_disk(), (Json{{"customInstructions", ""},
                                     {"extraInfo", ""},
                                     {"additionalInfo", ""},
                                     {"extraFiles", Json::array()},
                                     {"jobDescription", ""},
                                     {"resumeData", nullptr}}));

  // Signing in again on the same server fetches the catalogue again.
  const auto before = app().backend().requests_to("/v1/models").size();
  ASSERT_TRUE(sign_in_at_gate(app(), "ada@example.com", "pw"));
  ASSERT_TRUE(wait_text(app(), "key-valid-badge", "2 models"));
  // Exactly one new request: the catalogue from before the sign-out is not reused, and it is not
  // fetched twice.
  EXPECT_EQ(app().backend().requests_to("/v1/models").size(), before + 1);
}

}  // namespace
}  // namespace vantrelo
