// What the test host and the read-back print of a `Common::Error` that reached them: its code and
// text, then each cause of its chain on a line of its own.
#pragma once

#include <string>

#include "platform/hostcommon/error.h"

namespace host {

// "error 0x<code>: <text>", then "\n  caused by 0x<code>: <text>" per cause; UTF-8.
std::string DescribeError(const Common::Error& error);

}  // namespace host
