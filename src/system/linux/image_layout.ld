/* Added to the linker's default script: large zero-filled areas (see
   system/image_sections.hpp) after every other zero-filled variable, the
   page-aligned ones last. */
SECTIONS
{
  .bss.kavro_large (NOLOAD) : { *(.bss.kavro_large) }
  .bss.kavro_pages (NOLOAD) : { *(.bss.kavro_pages) }
}
INSERT AFTER .bss;
