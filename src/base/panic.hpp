// The internal-error stop: an impossible state ends the process with status 3
// after a report on standard error:
//
//   thread <id> panic: <message>
//     #0 0x... <the function that called panic>+0x...
//     ...
//
// (the stack trace as reports/stack_trace.hpp lays it out). A failure while
// that report is written gives "aborting due to recursive panic" instead; a
// third ends the process at once.
#pragma once

#include <string_view>

namespace kavro {

[[noreturn]] void panic(std::string_view message);

}  // namespace kavro
