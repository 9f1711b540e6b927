#pragma once
// Small helpers of the setup page's session tests: the settings file on disk, texts of the
// page, and signing in as a user does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/page_app.hpp"
#include "token/token_store.hpp"
#include "util/json.hpp"

namespace vantrelo::testing {

// The stage the page shows once its start-up has run.
inline constexpr const char* kGateShown =
    "!document.getElementById('gate').hidden && document.body.classList.contains('is-gated')";
inline constexpr const char* kBodyShown =
    "!document.getElementById('setup-body').hidden && "
    "!document.body.classList.contains('is-gated')";

inline std::filesystem::path config_dir(PageApp& app) {
  return app.home() / "config" / app.identifier();
}

inline Json settings_on_disk(PageApp& app) {
  auto parsed = parse_json(read_file(config_dir(app) / "vantrelo-config.json"));
  return parsed ? *parsed : Json();
}

inline std::string text_of(PageApp& app, const std::string& id) {
  Json v = app.run("setup", "return document.getElementById('" + id + "').textContent;");
  return v.is_string() ? v.get<std::string>() : "";
}

inline bool wait_text(PageApp& app, const std::string& id, const std::string& text) {
  return app.wait_for("setup",
                      "document.getElementById('" + id + "').textContent === " + Json(text).dump());
}

// What the page logged as errors, for failure messages.
inline std::string page_errors(PageApp& app, const char* label = "setup") {
  std::string out;
  for (const auto& e : app.console_errors(label)) out += "\n  " + e;
  return out;
}

// E-mail and password typed into the gate and sent; true once the setup stage shows.
inline bool sign_in_at_gate(PageApp& app, const std::string& email, const std::string& password) {
  return app.wait_for("setup", kGateShown) && app.type("setup", "#gate-email", email) &&
         app.type("setup", "#gate-password", password) && app.click("setup", "#gate-submit") &&
         app.wait_for("setup", kBodyShown);
}

// The page's notice of a run without the storage key.
inline constexpr const char* kKeyringNotice =
    "The keyring is not available: sign-in and history are stored unencrypted on this computer";
// What a run without the key writes: the sign-in and the (empty) history's index, in the clear.
inline constexpr const char* kPlainToken = R"({"data":"tok-plain-1","enc":false,"v":1})";
inline constexpr const char* kPlainIndex = R"({"data":"[]","enc":false,"v":1})";

// The program started as a later start on what a run without the key left (kPlainToken,
// kPlainIndex); the back end knows the user and offers two models.
inline PageApp& later_start_on_plain_records() {
  PageApp& p = PageApp::get_after([](const auto& config_dir, const auto& data_dir) {
    write_file(config_dir / kTokenFileName, kPlainToken);
    std::filesystem::create_directories(data_dir / "conversations");
    write_file(data_dir / "conversations" / "index.json", kPlainIndex);
  });
  auto& b = p.backend();
  b.on("GET", "/v1/me", Reply::json(200, {{"name", "Ada Lovelace"}, {"remaining", 10}}));
  b.on("GET", "/v1/models",
       Reply::json(200,
                   {{"models",
                     Json::array({Json{{"id", "sonnet"}, {"label", "Sonnet"}, {"isDefault", true}},
                                  Json{{"id", "haiku"}, {"label", "Haiku"}}})}}));
  return p;
}

}  // namespace vantrelo::testing
