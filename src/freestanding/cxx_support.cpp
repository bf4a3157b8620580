// What the compiler expects of a C++ runtime, for the binary that links none.
#include "base/panic.hpp"

extern "C" [[noreturn]] void __cxa_pure_virtual() { kavro::panic("pure virtual function called"); }
