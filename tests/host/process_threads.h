// The threads of this process, to tell whether an unloaded module left one of its own behind.
#pragma once

#include <set>
#include <string>

namespace host {

// The ids of this process's threads now. ThreadSanitizer starts a helper thread of its own at the
// process's first thread, which would count as a module's: the first call starts and joins one.
std::set<std::string> ProcessThreadIds();

// The threads listed now that `before` did not hold, as "id name" ("" when none). A thread joined
// a moment ago stays listed until the kernel has reaped it: those it waits out, up to 5 s, so only
// a thread still running then is named.
std::string ThreadsStartedSince(const std::set<std::string>& before);

}  // namespace host
