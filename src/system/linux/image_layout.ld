/* Added to the linker's default script (GNU ld: INSERT).

   The code and constants of the failure reports (stack traces, symbols,
   names, the error line, the fault and panic reports), which a successful
   run never executes, go to a segment of their own that starts 64 KiB
   further on. The kernel maps the code around the first instruction in
   64 KiB aligned windows: with the reports apart, a run maps the few pages
   of its own path instead of the whole code. The file stays contiguous. */
SECTIONS
{
  .text.kavro_reports ALIGN(0x10000) + (. & 0xfff) : {
    *demangle.cpp.o(.text .text.* .rodata .rodata.*)
    *elf_symbols.cpp.o(.text .text.* .rodata .rodata.*)
    *pe_symbols.cpp.o(.text .text.* .rodata .rodata.*)
    *executable_symbols.cpp.o(.text .text.* .rodata .rodata.*)
    *executable_image.cpp.o(.text .text.* .rodata .rodata.*)
    *stack_mapping.cpp.o(.text .text.* .rodata .rodata.*)
    *stack_trace.cpp.o(.text .text.* .rodata .rodata.*)
    *fault_report.cpp.o(.text .text.* .rodata .rodata.*)
    *panic.cpp.o(.text .text.* .rodata .rodata.*)
    *failure_stop.cpp.o(.text .text.* .rodata .rodata.*)
    *error_kind.cpp.o(.text .text.* .rodata .rodata.*)
    *report_error.cpp.o(.text .text.* .rodata .rodata.*)
    *terminal_mode.cpp.o(.text .text.* .rodata .rodata.*)
    *color.cpp.o(.text .text.* .rodata .rodata.*)
    *stderr_lock.cpp.o(.text .text.* .rodata .rodata.*)
    *console.cpp.o(.text .text.* .rodata .rodata.*)
  }
}
INSERT AFTER .eh_frame;

/* The data marked KAVRO_DATA_TAIL (see system/image_sections.hpp) after
   .bss, which makes .bss file bytes too, so that the writable segment has
   no zero-filled part. */
SECTIONS
{
  .data.kavro_tail : { *(.data.kavro_tail) }
}
INSERT AFTER .bss;
