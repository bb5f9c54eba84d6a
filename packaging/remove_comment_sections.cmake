# Run by CPack on its staging folder before it makes the packages (and before
# it moves the debug symbols out): the .comment section of the programs only
# names the compilers, so it goes, as Debian's own packaging tools do it.
find_program(LUMIDOCK_OBJCOPY objcopy REQUIRED)
file(GLOB_RECURSE _programs LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/*")
foreach(_program IN LISTS _programs)
  execute_process(COMMAND ${LUMIDOCK_OBJCOPY} --remove-section=.comment ${_program} RESULT_VARIABLE _result)
  if(NOT _result EQUAL 0)
    message(FATAL_ERROR "objcopy could not remove the .comment section of ${_program}")
  endif()
endforeach()
