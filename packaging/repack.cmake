# Run by cpack for each generator once it has made the packages, before it
# moves them into CPACK_PACKAGE_DIRECTORY (CPACK_POST_BUILD_SCRIPTS): packs
# each of them again, reproducibly (see repack.sh).
foreach(package IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/repack.sh ${package}
                  RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${package}: could not pack it again")
  endif()
endforeach()
