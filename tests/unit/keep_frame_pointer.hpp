// The tests are not built with frame pointers kept, as the program is. A
// function that takes its own frame address sets one up all the same (GCC
// and Clang alike), so that a stack trace can walk through it.
#pragma once

#define KAVRO_KEEP_FRAME_POINTER() asm volatile("" : : "r"(__builtin_frame_address(0)))
