/* Added to the linker's default script: large zero-filled areas (see
   system/image_sections.hpp) after every other zero-filled variable. */
SECTIONS
{
  .bss.kavro_large (NOLOAD) : { *(.bss.kavro_large) }
}
INSERT AFTER .bss;
