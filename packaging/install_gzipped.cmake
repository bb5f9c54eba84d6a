# Files that Debian keeps compressed (manual pages, the changelog): gzip -9n,
# without name or time stamp, so that two builds give the same bytes.
include_guard(GLOBAL)

# lumidock_install_gzipped(SOURCE NAME DESTINATION): SOURCE, configured with
# @PROJECT_VERSION@ and friends when it ends in .in, installed as NAME.gz.
function(lumidock_install_gzipped source name destination)
  set(plain ${CMAKE_CURRENT_BINARY_DIR}/gzipped/${name})
  if(source MATCHES "\\.in$")
    configure_file(${source} ${plain} @ONLY)
  else()
    configure_file(${source} ${plain} COPYONLY)
  endif()
  add_custom_command(OUTPUT ${plain}.gz
                     COMMAND gzip -9nkf ${plain}
                     DEPENDS ${plain}
                     VERBATIM)
  add_custom_target(gzipped_${name} ALL DEPENDS ${plain}.gz)
  install(FILES ${plain}.gz DESTINATION ${destination})
endfunction()
