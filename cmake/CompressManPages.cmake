# CPack pre-build script: gzips the man pages in the staging folder, as
# Debian ships them (gzip -9n, as dh_compress does: no name or time stamp in
# the header, so that the package stays reproducible).
find_program(KAVRO_GZIP gzip REQUIRED)
file(GLOB_RECURSE pages LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/share/man/man*/*.[1-9]")
foreach(page IN LISTS pages)
  execute_process(COMMAND "${KAVRO_GZIP}" -9nf "${page}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
