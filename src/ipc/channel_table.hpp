#pragma once
// The channels the pages can call, as data: name -> handler.
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/json.hpp"

namespace vantrelo {

struct AppState;

// One call of the command `ipc`, as the handler sees it.
struct CallContext {
  AppState* app = nullptr;  // the managed state (absent only in tests of the dispatcher)
  std::string caller;       // label of the calling window
  std::string channel;
  Json args;     // always an array
  Json payload;  // args[0], or null
};

using ChannelHandler = std::function<Json(CallContext&)>;

struct ChannelEntry {
  std::string name;
  ChannelHandler handler;
};

class ChannelTable {
 public:
  // Adds a channel; a name added twice keeps the later handler.
  void add(std::string name, ChannelHandler handler);
  // Exact, case-sensitive match of the whole name; nullptr when unknown.
  const ChannelEntry* find(std::string_view name) const;
  std::size_t size() const { return entries_.size(); }
  // Every channel name, sorted.
  std::vector<std::string> names() const;

 private:
  std::unordered_map<std::string, ChannelEntry> entries_;
};

// The program's table, built once on first use (see channels.cpp).
const ChannelTable& channel_table();

}  // namespace vantrelo
