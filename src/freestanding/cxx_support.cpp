// What the compiler expects of a C++ runtime, for the binary that links none.
#include "base/panic.hpp"

extern "C" [[noreturn]] void __cxa_pure_virtual() { kavro::panic("pure virtual function called"); }

// A function with a guarded frame found its guard overwritten as it was
// about to return: a buffer in its frame was overrun. Its return address
// may be overwritten too, so it must not return; the trace starts here, in
// that function's epilogue, and its frame is the first after this one.
extern "C" [[noreturn]] void __stack_chk_fail() {  // NOLINT(bugprone-reserved-identifier)
    kavro::panic("stack smashing detected");
}
