# The RPM package: `cmake --build BUILD --target rpm` (`make rpm`, `make
# rpm-arm64`, `make rpm-riscv64`) writes kavro-<version>-1.<arch>.rpm in the
# build folder through scripts/rpm-package.sh and packaging/rpm/kavro.spec,
# with the version of project() and the build's strip, as the Debian
# package is made.

# RPM's name for the processor built for.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64|ARM64)$")
  set(KAVRO_RPM_ARCHITECTURE aarch64)
elseif(CMAKE_SYSTEM_PROCESSOR STREQUAL "riscv64")
  set(KAVRO_RPM_ARCHITECTURE riscv64)
else()
  set(KAVRO_RPM_ARCHITECTURE x86_64)
endif()

add_custom_target(rpm
  COMMAND ${PROJECT_SOURCE_DIR}/scripts/rpm-package.sh ${CMAKE_BINARY_DIR} ${PROJECT_VERSION}
          ${KAVRO_RPM_ARCHITECTURE} ${CMAKE_STRIP}
  COMMENT "RPM package kavro-${PROJECT_VERSION}-1.${KAVRO_RPM_ARCHITECTURE}.rpm"
  VERBATIM)
add_dependencies(rpm kavro)
