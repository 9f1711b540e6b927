#pragma once
// The index of the conversation store: one summary per conversation, newest first, rebuilt
// from the conversation files when it cannot be used; and the operations that save, restamp
// or delete a conversation as a whole.
#include <cstddef>
#include <optional>
#include <string_view>

#include "convo/files.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace vantrelo {

Json summarize_conversation(const Json& conversation);
// Newest "updatedAt" first, compared as bytes; stable; entries without a string stamp last.
void sort_by_updated_at(SummaryList& list);

SummaryList keep_other_summaries(const SummaryList& list, std::string_view conversation_id);
// The first entry whose "messageCount" is an integer above 0.
std::optional<Json> find_latest_nonempty_summary(const SummaryList& list);

// The index lives in memory once read: a change is made there, under the files lock, and
// "index.json" is written in the background within `ConversationFiles::index_write_delay` (and
// at once after a delete, at the exit pass and when the store is closed), so a save costs the
// same however many conversations there are. A run killed before the write leaves
// conversation files newer than the index: the next open reads those again and brings the
// index in line.

// With the files lock held. Fails when the store's folder cannot be opened or listed to the end
// (replaced, made unreadable): the index in memory and on disk is left as it was, and the next
// read tries again.
Result<IndexSnapshot> load_or_rebuild_index_locked(ConversationFiles& files);
// Sorts the list and makes it the index; written as above. A failed write is logged, not
// returned.
IndexSnapshot write_index_locked(ConversationFiles& files, SummaryList list);
// Puts a conversation's summary in the index in place of its entries, after the entries that
// are newer or as new: where sorting the list with it added last puts it.
void put_summary_locked(ConversationFiles& files, const Json& summary);
// Restamps "updatedAt" in `conversation`, writes its file, then its index entry.
Status save_conversation_locked(ConversationFiles& files, Json& conversation);
bool delete_conversation_files_locked(ConversationFiles& files, std::string_view conversation_id);

// Writes the index's changes that are not on disk yet, now. Without the files lock held.
void flush_conversation_index(ConversationFiles& files);

// Each takes the files lock for its whole run. A list fails as load_or_rebuild_index_locked
// does; a conversation file it left out because it could not be read is looked for again by
// the next list.
Result<IndexSnapshot> list_conversation_summaries(ConversationFiles& files);
// The same with the number of its entries whose "messageCount" is 1 or more, kept with the
// index rather than counted at each call.
struct IndexListing {
  IndexSnapshot summaries;
  std::size_t with_messages = 0;
};
Result<IndexListing> list_conversation_index(ConversationFiles& files);
Status set_conversation_status(ConversationFiles& files, std::string_view conversation_id,
                               std::string_view status);
Status set_conversation_mode(ConversationFiles& files, std::string_view conversation_id,
                             std::string_view mode);
// False only for an invalid id. The index file is written before it returns.
bool delete_conversation_files(ConversationFiles& files, std::string_view conversation_id);

}  // namespace vantrelo
