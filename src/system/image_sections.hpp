// Where large zero-filled areas go in the program image.
#pragma once

// The allocator's first chunk and the fault handler's stack are large and a
// run touches little or none of them. On ELF they follow every other
// zero-filled variable (system/linux/image_layout.ld), so that the small ones
// share the page of the initialized data instead of a page of their own:
// each page that a run first touches costs a page fault.
#if defined(__ELF__)
#define KAVRO_LARGE_ZERO_FILLED __attribute__((section(".bss.kavro_large")))
#else
#define KAVRO_LARGE_ZERO_FILLED
#endif
