#include "ipc/channel_table.hpp"

namespace vantrelo {

void ChannelTable::add(std::string name, Runs runs, ChannelHandler handler) {
  std::string key = name;
  entries_[key] = ChannelEntry{std::move(name), runs, std::move(handler)};
}

const ChannelEntry* ChannelTable::find(std::string_view name) const {
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? nullptr : &it->second;
}

}  // namespace vantrelo
