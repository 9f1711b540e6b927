#pragma once
// Variables meant only for the helper processes the web engine starts (its page and network
// processes inherit our environment), kept out of the environment of any other program we
// start (a browser opened for a link would otherwise inherit the engine's tuning).
#include <string>

namespace vantrelo {

// Sets `name` in our environment unless the user has set it already (theirs wins). Changes
// the process environment: call before any other thread starts.
void set_for_engine_processes(const std::string& name, const std::string& value);
// Our environment without the variables set by set_for_engine_processes, as g_spawn_* takes
// it; free it with g_strfreev.
char** environment_for_other_programs();

}  // namespace vantrelo
