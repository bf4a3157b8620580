// The sanitizers' options in a sanitizer build of the unit tests, read by
// their runtimes at start-up, also in the children that death tests start.
// Any finding fails its test. The sanitizers leave the processor-fault
// signals to the program's own handler, which the death tests exercise.

extern "C" {

// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name
const char* __asan_default_options() {
    return "detect_leaks=1:handle_segv=0:handle_sigbus=0:handle_sigill=0:handle_sigfpe=0:"
           "allow_user_segv_handler=1";
}

// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name
const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

}  // extern "C"
