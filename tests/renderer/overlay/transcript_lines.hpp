#pragma once
// The transcript messages of the overlay page's conversation, as the program stored them.
#include <string>

#include "convo/files.hpp"
#include "convo/service.hpp"
#include "support/page_app.hpp"

namespace vantrelo::testing {

inline Json stored_transcript_lines(PageApp& app) {
  std::string id = app.run("overlay", "return conversationId;");
  auto convo = load_conversation(app.state().conversation_service->files(), id);
  Json lines = Json::array();
  if (!convo) return lines;
  for (const auto& m : (*convo)["messages"]) {
    if (m.value("role", "") == "transcript") lines.push_back(m);
  }
  return lines;
}

}  // namespace vantrelo::testing
