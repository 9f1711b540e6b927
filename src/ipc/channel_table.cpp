#include "ipc/channel_table.hpp"

#include <algorithm>

namespace vantrelo {

void ChannelTable::add(std::string name, ChannelHandler handler) {
  std::string key = name;
  entries_[key] = ChannelEntry{std::move(name), std::move(handler)};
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
