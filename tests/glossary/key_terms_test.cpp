#include "glossary/key_terms.hpp"

#include <gtest/gtest.h>

#include "config/config_store.hpp"
#include "support/temp_dir.hpp"
#include "util/text.hpp"

namespace vantrelo {
namespace {

using Terms = std::vector<std::string>;

Terms from_job(std::string_view job) {
  return key_terms_from_text(key_term_text(nullptr, job, "", "", ""));
}

TEST(KeyTerms, Examples) {
  struct Case {
    std::string text;
    Terms expected;
  } cases[] = {
      {"Experience with Python and AWS. Led the Data Platform team.",
       {"Data Platform", "AWS", "Python"}},
      {"", {}},
      {" \n\t\u00a0", {}},
      {"The Python Developer", {"Python Developer"}},
      {"The Developer", {"Developer"}},
      // Only the first stop word of a phrase is dropped.
      {"Skills Experience Team", {"Experience Team"}},
      {"Skills", {}},
      {"Experience", {}},
      {"Platform Team", {"Platform Team"}},
      {"Team Foundation Server", {"Foundation Server"}},
      {"AWS and Aws", {"AWS"}},
      {"Data\nPlatform", {"Data Platform"}},
      {"Node.js, C++ and GPT-4 with h264", {"GPT", "Node.js", "C++", "GPT-4", "h264", "Node"}},
      {"JavaScript and PostgreSQL", {"JavaScript", "PostgreSQL"}},
      {"We use Kubernetes, kubernetes.", {"Kubernetes"}},
      // Unicode word boundaries: "Caf" is no word of its own.
      {"Café", {}},
      // A no-break space separates words like any white space.
      {"Data\u00a0Platform", {"Data Platform"}},
      {"Über Cloud", {"Cloud"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(from_job(c.text), c.expected) << "text: " << c.text;
  }
}

TEST(KeyTerms, SettingsAreJoinedByLineBreaks) {
  // Capitalised words at the end of one field and the start of the next form a phrase.
  EXPECT_EQ(key_terms_from_text(key_term_text(nullptr, "We use Google", "Cloud Platform", "", "")),
            (Terms{"Google Cloud Platform"}));
  // The résumé object: the summary first, then the raw text.
  Json resume = {{"rawText", "Rust"}, {"aiSummary", "Haskell"}, {"other", "Erlang"}};
  EXPECT_EQ(key_term_text(resume, "", "", "", ""), "Haskell\nRust\n\n\n\n");
  EXPECT_EQ(key_term_text(Json{{"rawText", "Rust"}}, "", "", "", ""), "Rust\n\n\n\n");
  EXPECT_EQ(key_term_text(Json{{"aiSummary", 3}}, "", "", "", ""), "\n\n\n\n");
  EXPECT_EQ(key_term_text("Plain Text", "J", "C", "E", "A"), "Plain Text\nJ\nC\nE\nA");
  EXPECT_EQ(key_term_text(42, "J", "", "", ""), "\nJ\n\n\n");
  EXPECT_EQ(key_term_text(Json::array({"Rust"}), "", "", "", ""), "\n\n\n\n");
}

TEST(KeyTerms, LengthLimitIsFortyCharacters) {
  // One capitalised word (pattern 5) of exactly 40 and of 41 characters; é counts as one.
  std::string forty = "Ab" + std::string(38, 'c');
  std::string forty_one = "Ab" + std::string(39, 'c');
  EXPECT_EQ(from_job(forty), (Terms{forty}));
  EXPECT_EQ(from_job(forty_one), Terms{});
}

TEST(KeyTerms, BudgetAndCountLimits) {
  // Twelve phrases of 32 characters (34 with the separator): only 11 fit in 400, then a short
  // single word still does.
  std::string text;
  Terms expected;
  std::size_t total = 0;
  for (int i = 0; i < 12; ++i) {
    std::string a(15, char('a' + i)), b(15, char('a' + i));
    std::string phrase = "Q" + a + " R" + b;  // 16 + 1 + 16 = 33 chars
    text += phrase + ".\n";
    if (total + 33 + 2 <= 400) {
      expected.push_back(phrase);
      total += 35;
    }
  }
  text += "Zed.\n";
  expected.push_back("Zed");
  Terms got = from_job(text);
  EXPECT_EQ(got, expected);
  std::size_t sum = 0;
  for (const auto& t : got) sum += char_count(t) + 2;
  EXPECT_LE(sum, 400u);

  // Sixty short acronyms: never more than 50.
  std::string many;
  for (int i = 0; i < 60; ++i) {
    many += std::string{'A', char('A' + i / 26), char('A' + i % 26)} + " x ";
  }
  Terms limited = from_job(many);
  EXPECT_EQ(limited.size(), 50u);
  EXPECT_EQ(limited.front(), "AAA");
}

TEST(KeyTerms, PatternsAreSharedAcrossThreads) {
  const auto& a = init_key_term_patterns();
  const auto& b = init_key_term_patterns();
  EXPECT_EQ(&a, &b);
}

TEST(KeyTerms, ReadFromTheSettings) {
  testing::TempDir dir;
  ConfigStore empty(dir / "vantrelo-config.json", Json::object());
  EXPECT_EQ(extract_key_terms(empty), Terms{});

  ConfigStore store(dir / "vantrelo-config.json",
                    {{"resumeData", {{"aiSummary", "knows Rust."}, {"rawText", "uses Golang."}}},
                     {"jobDescription", "Experience with Python and AWS."},
                     {"customInstructions", 7},
                     {"extraInfo", "likes Kafka."},
                     {"additionalInfo", "and Docker."}});
  EXPECT_EQ(extract_key_terms(store),
            (Terms{"AWS", "Rust", "Golang", "Python", "Kafka", "Docker"}));
}

}  // namespace
}  // namespace vantrelo
