# Proxy auto-configuration scripts run in Duktape. The engine is compiled here from the
# source that the duktape-dev package ships, as C++ and with execution time-outs, which the
# packaged library leaves out: a script that never ends must be stopped.
find_path(DUKTAPE_SOURCE_DIR duktape.c PATHS /usr/share/duktape NO_DEFAULT_PATH REQUIRED)
set(duk_dir ${CMAKE_BINARY_DIR}/duktape)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.c ${duk_dir}/duktape.cc COPYONLY)
configure_file(${DUKTAPE_SOURCE_DIR}/duktape.h ${duk_dir}/duktape.h COPYONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/duktape/duk_config.h.in ${duk_dir}/duk_config.h @ONLY)
add_library(corvale_duktape STATIC ${duk_dir}/duktape.cc)
target_include_directories(corvale_duktape PUBLIC ${duk_dir})
# Third-party source: its warnings are not ours to mend.
target_compile_options(corvale_duktape PRIVATE -w)
target_link_libraries(corvale_duktape PRIVATE m)
target_link_libraries(corvale_net PUBLIC corvale_duktape)
