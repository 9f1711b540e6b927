#pragma once
// How many of the page's weak references `window.__left` still hold once the collector has run;
// the references are dropped after. The collector runs on its own schedule: objects that outlive
// a few collections of the young are made, a task at a time, until the old are collected too (a
// weak reference read holds its target until the end of that task), for at most 20 s.
#include <string_view>

namespace vantrelo::testing {

inline constexpr std::string_view kCollectLeftScript = R"JS(
const alive = () => window.__left.filter((r) => r.deref() !== undefined).length;
const end = performance.now() + 20000;
let hold = [];
while (alive() > 0 && performance.now() < end) {
  await new Promise((r) => setTimeout(r, 0));
  for (let i = 0; i < 100000; i++) hold.push({ i });
  if (hold.length >= 2000000) hold = [];
  await new Promise((r) => setTimeout(r, 0));
}
hold = null;
await new Promise((r) => setTimeout(r, 0));
const n = alive();
window.__left = null;
return n;
)JS";

}  // namespace vantrelo::testing
