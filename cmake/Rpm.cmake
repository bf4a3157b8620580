# The RPM package: `cmake --build BUILD --target rpm` (`make rpm`, `make
# rpm-arm64`, `make rpm-riscv64`) writes kavro-<version>-1.<arch>.rpm in the
# build folder through scripts/rpm-package.sh and packaging/rpm/kavro.rpmspec,
# with the version of project() and the build's strip, as the Debian
# package is made.

# RPM's name for the processor built for is the project's own
# (KAVRO_PROCESSOR, CMakeLists.txt).
set(KAVRO_RPM_ARCHITECTURE ${KAVRO_PROCESSOR})

add_custom_target(rpm
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/rpm-package.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
          ${KAVRO_RPM_ARCHITECTURE} ${CMAKE_STRIP}
  COMMENT "RPM package kavro-${PROJECT_VERSION}-1.${KAVRO_RPM_ARCHITECTURE}.rpm"
  VERBATIM)
add_dependencies(rpm kavro)
