#pragma once
// The channels the pages can call, as data: name -> handler.
#include <functional>
#include <optional>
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
// The answer of a short call that never blocks, given where the call arrives (the GUI thread);
// nullopt when it could only be given after waiting (for a file, the keyring, a lock held across
// either): the call then runs in the pool like any other.
using AtOnceHandler = std::function<std::optional<Json>(CallContext&)>;

struct ChannelEntry {
  std::string name;
  ChannelHandler handler;  // runs in the pool
  AtOnceHandler at_once;   // empty for the channels that always run in the pool
};

class ChannelTable {
 public:
  // Adds a channel; a name added twice keeps the later handler.
  void add(std::string name, ChannelHandler handler);
  // A channel whose handler reads memory only (or locks held only for memory work): always
  // answered where the call arrives.
  void add_at_once(std::string name, ChannelHandler handler);
  // A channel answered by `at_once` where the call arrives when it can be, else by `handler` in
  // the pool.
  void add_at_once(std::string name, AtOnceHandler at_once, ChannelHandler handler);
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
