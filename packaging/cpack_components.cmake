# Read by cpack once for each generator: which install components go into
# which package (see cmake/packaging.cmake). An archive unpacks into one
# folder of its own name.
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL program doc debian)
  if(CPACK_HOARDIX_CROSS_LIBRARIES AND CPACK_DEBIAN_PACKAGE_SHLIBDEPS)
    # Cross-built, the program's libraries come from the cross root, whose
    # packages name each dependency with its architecture (libc6:arm64).
    # The package is of that architecture: Debian wants the plain name.
    set(dir ${CPACK_PACKAGE_DIRECTORY}/_CPack_Packages/shlibdeps)
    file(WRITE ${dir}/debian/control "")
    execute_process(
      COMMAND dpkg-shlibdeps -l${CPACK_HOARDIX_CROSS_LIBRARIES}
              -O ${CPACK_HOARDIX_PROGRAM}
      WORKING_DIRECTORY ${dir}
      OUTPUT_VARIABLE depends OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_VARIABLE said)
    if(NOT depends MATCHES "^shlibs:Depends=(.+)$")
      message(FATAL_ERROR "dpkg-shlibdeps found no dependencies: ${said}")
    endif()
    string(REPLACE ":${CPACK_DEBIAN_PACKAGE_ARCHITECTURE}" ""
           CPACK_DEBIAN_PACKAGE_DEPENDS "${CMAKE_MATCH_1}")
    set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
  endif()
elseif(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_COMPONENTS_ALL static doc license)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
elseif(CPACK_GENERATOR STREQUAL "ZIP")
  set(CPACK_COMPONENTS_ALL program license)
  set(CPACK_COMPONENT_INCLUDE_TOPLEVEL_DIRECTORY ON)
endif()

# Every time in the packages is the source's own, so that packing the same
# source twice gives the same bytes: SOURCE_DATE_EPOCH where the caller sets
# it, else the time of the commit packed, else (outside a git checkout)
# that of the last changelog entry. CPack gives each file that time and
# leaves the time out of the gzip header.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  execute_process(
    COMMAND git -C ${CPACK_HOARDIX_SOURCE_DIR} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(NOT epoch MATCHES "^[0-9]+$")
    execute_process(
      COMMAND dpkg-parsechangelog -STimestamp
              -l ${CPACK_HOARDIX_SOURCE_DIR}/packaging/deb/changelog
      OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(epoch MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} ${epoch})
  else()
    message(WARNING "No SOURCE_DATE_EPOCH: the packages carry today's times")
  endif()
endif()
