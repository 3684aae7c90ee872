# Installation and packages. `cmake --install` installs the dynamic program,
# its manual page and documentation. CPack makes, from install components:
#   DEB  program + doc + debian   (dynamic, as Debian wants)
#   TGZ  static + doc + license   (runs on any Linux of its architecture)
#   ZIP  program + license        (Windows)
# The per-generator choice is in packaging/cpack_components.cmake.

if(WIN32)
  # One folder for the .zip: the program, the README and the licence.
  install(TARGETS HOARDIX_UPD RUNTIME DESTINATION . COMPONENT program)
  install(FILES README.md LICENSE DESTINATION . COMPONENT license)
  set(CPACK_GENERATOR ZIP)
else()
  # Debian's place for the documentation is named after the package. An
  # empty value is GNUInstallDirs' own default, named after the project.
  if(NOT CMAKE_INSTALL_DOCDIR)
    set(CMAKE_INSTALL_DOCDIR share/doc/hoardix-upd CACHE PATH
        "Documentation directory" FORCE)
  endif()
  include(GNUInstallDirs)

  find_program(GZIP gzip REQUIRED)
  set(packaging ${CMAKE_BINARY_DIR}/packaging)
  file(MAKE_DIRECTORY ${packaging}/gz)
  # gzip -9n: best compression and no name or time stamp, as Debian wants.
  function(hoardix_gzip source)
    get_filename_component(name ${source} NAME)
    add_custom_command(OUTPUT ${packaging}/gz/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${source} ${packaging}/gz/${name}
      COMMAND ${GZIP} -9nf ${packaging}/gz/${name}
      DEPENDS ${source}
      VERBATIM)
  endfunction()

  # The installed page names the version in its footer. The source page
  # leaves .Os empty, as mandoc's lint wants.
  set(page ${CMAKE_SOURCE_DIR}/doc/HOARDIX_UPD.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${page})
  file(READ ${page} text)
  string(REGEX REPLACE "\n[.]Os\n" "\n.Os HOARDIX_UPD ${PROJECT_VERSION}\n"
         versioned "${text}")
  if(versioned STREQUAL text)
    message(FATAL_ERROR "${page}: no line \".Os\" to put the version in")
  endif()
  file(WRITE ${packaging}/HOARDIX_UPD.1.new "${versioned}")
  configure_file(${packaging}/HOARDIX_UPD.1.new ${packaging}/HOARDIX_UPD.1
                 COPYONLY)
  hoardix_gzip(${packaging}/HOARDIX_UPD.1)
  hoardix_gzip(${CMAKE_SOURCE_DIR}/packaging/deb/changelog)
  add_custom_target(hoardix_packaging ALL
    DEPENDS ${packaging}/gz/HOARDIX_UPD.1.gz ${packaging}/gz/changelog.gz)

  # The Debian copyright file (machine-readable) holds the licence's text.
  file(READ ${CMAKE_SOURCE_DIR}/LICENSE license)
  string(REGEX REPLACE "^.*\n\n(Permission)" "\\1" license "${license}")
  string(STRIP "${license}" license)
  string(REPLACE "\n\n" "\n.\n" license "${license}")
  string(REPLACE "\n" "\n " HOARDIX_LICENSE_TEXT " ${license}")
  configure_file(packaging/deb/copyright.in ${packaging}/copyright @ONLY)

  install(TARGETS HOARDIX_UPD RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT program)
  if(CMAKE_OBJCOPY)
    # The compilers' version notes, which strip keeps and lintian reports.
    add_custom_command(TARGET HOARDIX_UPD POST_BUILD
      COMMAND ${CMAKE_OBJCOPY} --remove-section=.comment
              $<TARGET_FILE:HOARDIX_UPD>
      VERBATIM)
  endif()
  if(TARGET HOARDIX_UPD_static)
    install(TARGETS HOARDIX_UPD_static RUNTIME
            DESTINATION ${CMAKE_INSTALL_BINDIR}
            COMPONENT static EXCLUDE_FROM_ALL)
  endif()
  install(FILES ${packaging}/gz/HOARDIX_UPD.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT doc)
  install(FILES README.md samples/HOARDIX.CFG
          DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT doc)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT license)
  # Only in the .deb, where the copyright file stands for the licence.
  install(FILES ${packaging}/copyright ${packaging}/gz/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DOCDIR}
          COMPONENT debian EXCLUDE_FROM_ALL)
  install(FILES packaging/deb/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME hoardix-upd
          COMPONENT debian EXCLUDE_FROM_ALL)
  set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_PACKAGE_NAME hoardix-upd)
set(CPACK_PACKAGE_VENDOR "The HOARDIX_UPD developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "upgrade a Hoardix configuration file to the labelled form")
set(CPACK_PACKAGE_DESCRIPTION
"HOARDIX_UPD converts the configuration file of the Hoardix personal
inventory application, in place, from its legacy positional form of 21
lines to its labelled form of 107 lines, in which every setting stands on
a line of its own.

The old content is kept as a backup beside the file, and a failure at any
point leaves the file as it was. Every run prints one line that tells its
outcome; a failure also gives its reason on standard error.")
set(CPACK_PACKAGE_CONTACT "The HOARDIX_UPD developers <hoardix-upd@invalid>")
set(CPACK_SOURCE_GENERATOR "")
string(TOLOWER "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}"
       CPACK_PACKAGE_FILE_NAME)
# The Windows program is linked stripped (see CMakeLists.txt).
if(NOT WIN32)
  set(CPACK_STRIP_FILES ON)
endif()
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING ALL_COMPONENTS_IN_ONE)
set(CPACK_PROJECT_CONFIG_FILE
    ${CMAKE_SOURCE_DIR}/packaging/cpack_components.cmake)

# Read by packaging/cpack_components.cmake, at packing time.
set(CPACK_HOARDIX_SOURCE_DIR ${CMAKE_SOURCE_DIR})
if(NOT WIN32)
  set(CPACK_HOARDIX_CHANGELOG_GZ ${packaging}/gz/changelog.gz)
endif()
# Packages packed again reproducibly, then SHA256SUMS beside them.
set(CPACK_POST_BUILD_SCRIPTS
    ${CMAKE_SOURCE_DIR}/packaging/repack.cmake
    ${CMAKE_SOURCE_DIR}/packaging/checksums.cmake)

set(CPACK_DEBIAN_PACKAGE_SECTION utils)
if(HOARDIX_DEB_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${HOARDIX_DEB_ARCH})
endif()
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
find_program(DPKG_SHLIBDEPS dpkg-shlibdeps)
if(DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  if(CMAKE_CROSSCOMPILING)
    # The target's libraries are in the cross root, not in the system's:
    # packaging/cpack_components.cmake asks dpkg-shlibdeps itself.
    set(CPACK_HOARDIX_CROSS_LIBRARIES ${CMAKE_FIND_ROOT_PATH}/lib)
    set(CPACK_HOARDIX_PROGRAM ${CMAKE_BINARY_DIR}/HOARDIX_UPD)
  endif()
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6")
endif()
include(CPack)
