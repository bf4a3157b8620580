// Where the allocator's first chunk goes in the program image.
#pragma once

// On ELF the first chunk is initialized data (zeros in the file) that the
// linker places after every other variable, the zero-filled ones included
// (system/linux/image_layout.ld.in). The writable segment is then all file
// bytes: the kernel maps no zero-filled part of it separately at exec, which
// measured about 15 us a run, and the small variables share the chunk's
// first page. The chunk is therefore small, so as not to swell the file.
#if defined(__ELF__)
#define KAVRO_DATA_TAIL __attribute__((section(".data.kavro_tail")))
#else
#define KAVRO_DATA_TAIL
#endif
