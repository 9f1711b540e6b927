/*
 * Stores each channel under its full name and hands lookups a pointer into the map, which stays
 * valid as long as the entry is kept.
 */
#include "ipc/channel_table.hpp"

#include <algorithm>

namespace vantrelo {

void ChannelTable::add(std::string name, ChannelHandler handler) {
  std::string key = name;
  // `key` is a copy because `name` is moved into the entry; the assignment replaces an earlier
  // entry whole, its at-once form included.
  entries_[key] = ChannelEntry{std::move(name), std::move(handler), {}};
}

void ChannelTable::add_at_once(std::string name, ChannelHandler handler) {
  // Captures a copy, since `handler` itself is moved into the entry below.
  AtOnceHandler at_once = [handler](CallContext& call) -> std::optional<Json> {
    return handler(call);
  };
  add_at_once(std::move(name), std::move(at_once), std::move(handler));
}

void ChannelTable::add_at_once(std::string name, AtOnceHandler at_once, ChannelHandler handler) {
  std::string key = name;
  entries_[key] = ChannelEntry{std::move(name), std::move(handler), std::move(at_once)};
}

std::vector<std::string> ChannelTable::names() const {
  std::vector<std::string> out;
  out.reserve(entries_.size());
  for (const auto& [name, entry] : entries_) out.push_back(name);
  std::sort(out.begin(), out.end());
  return out;
}

const ChannelEntry* ChannelTable::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace vantrelo
