# zndtool: the archive library's command-line front (built beside the library, from the sources
# the library leaves out).
add_executable(zndtool ${CMAKE_CURRENT_LIST_DIR}/zndtool_main.cc ${CMAKE_CURRENT_LIST_DIR}/codec_commands.cc
               ${CMAKE_CURRENT_LIST_DIR}/archive_commands.cc ${CMAKE_CURRENT_LIST_DIR}/stream_commands.cc
               ${CMAKE_CURRENT_LIST_DIR}/write_commands.cc)
target_link_libraries(zndtool PRIVATE corvale_archive)
set_target_properties(zndtool PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/archive/tools/zndtool)
add_dependencies(stand_ins zndtool)
corvale_tests(zndtool_tests SOURCES ${CMAKE_CURRENT_LIST_DIR}/zndtool_test.cc LIBS archive_fixtures
              PREFIX archive.zndtool.)
