// The program's code is not built with frame pointers kept (unless
// KAVRO_FRAME_POINTERS), and a program without a line table, as the tests
// are, walks them. A function that takes its own frame address sets one up
// all the same (GCC and Clang alike), so that a stack trace can walk
// through it.
#pragma once

#define KAVRO_KEEP_FRAME_POINTER() asm volatile("" : : "r"(__builtin_frame_address(0)))
