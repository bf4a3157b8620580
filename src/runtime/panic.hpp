// The internal-error stop: an impossible state ends the process with status 3
// after a report on standard error.
#pragma once

#include <string_view>

namespace kavro {

[[noreturn]] void panic(std::string_view message);

}  // namespace kavro
