/* Added to the linker's default script: the data marked KAVRO_DATA_TAIL (see
   system/image_sections.hpp) after .bss, which makes .bss file bytes too, so
   that the writable segment has no zero-filled part. */
SECTIONS
{
  .data.kavro_tail : { *(.data.kavro_tail) }
}
INSERT AFTER .bss;
