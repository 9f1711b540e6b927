#pragma once
// Answers streaming into the store are marked on disk while they run: one empty file per
// answer, "<conversation id>.<message id>" in the store's folder "running", made before the
// empty answer is stored and removed once its end is. A run that never stores the end (killed,
// crashed, or out of disk space) leaves the mark behind, and the next open of the store makes
// that answer "interrupted" with the text stored so far, as the exit pass would have.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "convo/files.hpp"
#include "util/result.hpp"

namespace vantrelo {

inline constexpr std::string_view kRunningAnswersDirName = "running";

std::filesystem::path running_answers_dir(const ConversationFiles& files);

// Marks the answer as running in this process; the error text when the mark cannot be made.
Status mark_answer_running(ConversationFiles& files, std::string_view conversation_id,
                           std::string_view message_id);
// The answer's end is stored (or there is nothing left to store it in): the mark goes.
void clear_answer_running(ConversationFiles& files, std::string_view conversation_id,
                          std::string_view message_id);
// The answer's end could not be stored: the mark stays on disk for the next open, and is no
// longer this process's own.
void leave_answer_running(ConversationFiles& files, std::string_view conversation_id,
                          std::string_view message_id);

// Every answer marked by an earlier run and still "streaming" becomes "interrupted" (content as
// stored), and so does its conversation; answers running in this process are left alone. A
// conversation this process cannot read or write keeps its mark for a later run. Gives the
// number of conversations changed. Takes the files lock per conversation.
std::size_t recover_interrupted_answers(ConversationFiles& files);

}  // namespace vantrelo
