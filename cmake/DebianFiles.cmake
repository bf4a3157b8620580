# CPack pre-build script: completes the staging folder as Debian ships a
# package. The man pages are gzipped; the machine-readable copyright file,
# the gzipped changelog and the lintian overrides (packaging/debian) are
# added. gzip -9n, as dh_compress does: no name or time stamp in the header,
# so that the package stays reproducible.
find_program(KAVRO_GZIP gzip REQUIRED)
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT IS_DIRECTORY "${root}")
  message(FATAL_ERROR "no staging folder ${root}")
endif()

set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
# Copied as 0644 whatever the umask or the checkout's modes are.
function(add_package_file source destination)
  get_filename_component(folder "${destination}" DIRECTORY)
  file(MAKE_DIRECTORY "${folder}")
  file(COPY_FILE "${source}" "${destination}")
  file(CHMOD "${destination}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
add_package_file("${CPACK_KAVRO_DEBIAN_DIR}/copyright" "${doc}/copyright")
add_package_file("${CPACK_KAVRO_DEBIAN_DIR}/changelog" "${doc}/changelog")
add_package_file("${CPACK_KAVRO_DEBIAN_DIR}/lintian-overrides"
                 "${root}/share/lintian/overrides/${CPACK_PACKAGE_NAME}")

file(GLOB_RECURSE compressed LIST_DIRECTORIES false "${root}/share/man/man*/*.[1-9]")
list(APPEND compressed "${doc}/changelog")
foreach(file IN LISTS compressed)
  execute_process(COMMAND "${KAVRO_GZIP}" -9nf "${file}" COMMAND_ERROR_IS_FATAL ANY)
endforeach()
