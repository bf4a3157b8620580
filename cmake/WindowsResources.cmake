# kavro_windows_resources(TARGET): links the version information and the
# application manifest of packaging/windows into a Windows program, compiled
# by MinGW-w64's windres with the project's version filled in. A custom
# command rather than CMake's RC language: the C++ compile options of the
# directory and the target are no windres options.
find_program(KAVRO_WINDRES NAMES ${KAVRO_MINGW_TRIPLET}-windres windres REQUIRED)

function(kavro_windows_resources target)
  set(KAVRO_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.o)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/kavro.manifest.in ${KAVRO_MANIFEST} @ONLY)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/kavro.rc.in ${script} @ONLY)
  add_custom_command(OUTPUT ${object}
    COMMAND ${KAVRO_WINDRES} --input-format=rc --output-format=coff -i ${script} -o ${object}
    DEPENDS ${script} ${KAVRO_MANIFEST}
    VERBATIM
    COMMENT "Compiling the resources of ${target}")
  target_sources(${target} PRIVATE ${object})
endfunction()
