# Installation and the Debian package. Included from the top level once the
# kavro target exists.
#
#   cmake --install BUILD [--prefix DIR]   bin/kavro, share/man/man1/kavro.1
#   make package                           kavro_<version>_<arch>.deb (amd64,
#                                          arm64 from the aarch64 build, riscv64
#                                          from the riscv64 build, armhf from
#                                          the arm build), with
#                                          share/man/man1/kavro.1.gz and
#                                          share/doc/kavro/{copyright,changelog.gz}

include(GNUInstallDirs)
install(TARGETS kavro RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/kavro.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(KAVRO_DEB_MAINTAINER "KAVRO maintainers <kavro-maintainers@example.org>"
    CACHE STRING "Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kavro)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "print the toolchain and version banner and how long printing it took")
set(CPACK_PACKAGE_DESCRIPTION [=[
KAVRO prints a banner naming the toolchain that built it and its version,
then the wall-clock time that formatting and delivering the banner took, in
compact units (1.234ms, 1m1s, 51.2us). It reads no input and ignores its
arguments. The binary is static and freestanding: its own entry point, raw
system calls, no C library.]=])
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${KAVRO_DEB_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Debian's name for the processor built for (KAVRO_PROCESSOR, CMakeLists.txt).
set(KAVRO_DEBIAN_ARCHITECTURES x86_64=amd64 aarch64=arm64 riscv64=riscv64 arm=armhf)
list(FILTER KAVRO_DEBIAN_ARCHITECTURES INCLUDE REGEX "^${KAVRO_PROCESSOR}=")
string(REGEX REPLACE "^[^=]*=" "" CPACK_DEBIAN_PACKAGE_ARCHITECTURE "${KAVRO_DEBIAN_ARCHITECTURES}")
# Static binary: no dependencies, and no dpkg-shlibdeps run to find any.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
# The binary ships without its symbol table: its stack traces name functions
# from the line table in its image, which strip keeps (the build tree's
# kavro keeps its symbols, for debuggers).
set(CPACK_STRIP_FILES ON)
# Gzipped man pages, and the copyright file, changelog and lintian overrides
# of packaging/debian: only the package carries these.
set(CPACK_KAVRO_DEBIAN_DIR ${PROJECT_SOURCE_DIR}/packaging/debian)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/DebianFiles.cmake)

include(CPack)

# `make rpm`: the RPM package beside the Debian one.
include(${CMAKE_CURRENT_LIST_DIR}/Rpm.cmake)
