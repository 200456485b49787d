# Install rules and packages: `cmake --install` puts exactly two files under the prefix,
# bin/cxr and share/man/man1/cxr.1, and `cpack` wraps the same two files into a .tar.gz
# and a .deb. Included from the top-level CMakeLists.txt after add_subdirectory(doc).

install(TARGETS cxr RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}")
install(FILES "${CXR_MANUAL_PAGE}" DESTINATION "${CMAKE_INSTALL_MANDIR}/man1")

set(CXR_PACKAGE_MAINTAINER "cxr developers <cxr-devel@example.org>"
    CACHE STRING "Maintainer named in the Debian package")

set(CPACK_GENERATOR "TGZ;DEB")
set(CPACK_PACKAGE_NAME "cxr")
set(CPACK_PACKAGE_VENDOR "cxr developers")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${CXR_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
# The long description, in lines short enough for a Debian control file.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
       "cxr reads C source files and lists, for every identifier, included file"
       "name and macro name, the files and lines on which it occurs, in"
       "alphabetical order of the names.")
set(CPACK_STRIP_FILES ON)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CXR_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_SECTION "devel")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
# The run-time dependencies (the C and C++ libraries) are read off the binary by
# dpkg-shlibdeps, from the dpkg-dev package. Without it, they are declared by hand.
find_program(CXR_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(CXR_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  message(STATUS "dpkg-shlibdeps not found: the .deb declares libc6, libgcc-s1 and libstdc++6")
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6")
endif()

include(CPack)
