# Run by cpack for each generator once it has made the packages, before it
# moves them into CPACK_PACKAGE_DIRECTORY (CPACK_POST_BUILD_SCRIPTS): the
# file SHA256SUMS there gives the SHA-256 of each, sorted by name, in the
# form that `sha256sum -c SHA256SUMS` reads. A package made there before
# (by another generator, for another architecture, for Windows) keeps its
# line, computed afresh, while it is there: one folder gathers a release.
set(folder ${CPACK_PACKAGE_DIRECTORY})
set(names)
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  get_filename_component(name ${package} NAME)
  file(SHA256 ${package} sum_${name})
  list(APPEND names ${name})
endforeach()
if(EXISTS ${folder}/SHA256SUMS)
  file(STRINGS ${folder}/SHA256SUMS lines)
  foreach(line IN LISTS lines)
    set(name)
    if(line MATCHES "^[0-9a-f]+  (.+)$")
      set(name ${CMAKE_MATCH_1})
    endif()
    if(name AND NOT name IN_LIST names AND EXISTS ${folder}/${name})
      file(SHA256 ${folder}/${name} sum_${name})
      list(APPEND names ${name})
    endif()
  endforeach()
endif()
list(SORT names)
set(text "")
foreach(name IN LISTS names)
  string(APPEND text "${sum_${name}}  ${name}\n")
endforeach()
file(WRITE ${folder}/SHA256SUMS "${text}")
