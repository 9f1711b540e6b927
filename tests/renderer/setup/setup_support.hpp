#pragma once
// Small helpers of the setup page's session tests: the settings file on disk, texts of the
// page, and signing in as a user does.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/files.hpp"
#include "support/page_app.hpp"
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

}  // namespace vantrelo::testing
