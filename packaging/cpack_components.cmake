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
# leaves the time out of the gzip header. A checkout that git refuses (one
# owned by another user: "dubious ownership") is still this source: its
# commit is read all the same, and a git that fails stops the packing, for
# a fallback would give other packages, silently.
set(source ${CPACK_HOARDIX_SOURCE_DIR})
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(epoch $ENV{SOURCE_DATE_EPOCH})
elseif(EXISTS ${source}/.git)
  execute_process(
    COMMAND git -c safe.directory=${source} -C ${source} log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE said RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time of the commit in ${source}: git said: ${said}")
  endif()
else()
  execute_process(
    COMMAND dpkg-parsechangelog -STimestamp -l ${source}/packaging/deb/changelog
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
    ERROR_VARIABLE said RESULT_VARIABLE failed)
  if(failed OR NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "No time in packaging/deb/changelog: ${said}")
  endif()
endif()
set(ENV{SOURCE_DATE_EPOCH} ${epoch})

# The .deb's changelog is dated as the rest of the package: its last entry
# takes that time.
if(CPACK_GENERATOR STREQUAL "DEB" AND CPACK_HOARDIX_CHANGELOG_GZ)
  execute_process(COMMAND env LC_ALL=C date -u -R -d @${epoch}
    OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE failed)
  file(READ ${source}/packaging/deb/changelog text)
  # The first trailer line, " -- NAME <MAIL>  DATE", is the last entry's.
  string(FIND "${text}" "\n -- " at)
  if(failed OR at EQUAL -1)
    message(FATAL_ERROR "Cannot date packaging/deb/changelog as ${date}")
  endif()
  string(SUBSTRING "${text}" 0 ${at} head)
  math(EXPR at "${at} + 1")
  string(SUBSTRING "${text}" ${at} -1 rest)
  string(FIND "${rest}" "\n" end)
  string(SUBSTRING "${rest}" 0 ${end} line)
  string(SUBSTRING "${rest}" ${end} -1 tail)
  string(REGEX REPLACE ">  [^>]*$" ">  ${date}" line "${line}")
  set(dated "${head}\n${line}${tail}")
  get_filename_component(gz ${CPACK_HOARDIX_CHANGELOG_GZ} DIRECTORY)
  file(WRITE ${gz}/changelog "${dated}")
  execute_process(COMMAND gzip -9nf ${gz}/changelog RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "Cannot gzip ${gz}/changelog")
  endif()
endif()
