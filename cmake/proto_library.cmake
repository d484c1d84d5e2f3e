# corvale_proto_library(TARGET PROTOS a.proto ... [IMPORTS other_proto_target ...])
#   Generates C++ from the .proto files with protoc at build time into the matching folder of
#   the build tree and makes the static library TARGET from it. Generated sources include one
#   another by bare file name, so the output folder is on the include path; code of the project
#   includes them from the repository root, e.g. "content/proto/DownloadPerformance.pb.h". The
#   .proto files stand beside the CMake file that calls it.
#   IMPORTS names other proto libraries whose .proto files these import by bare file name.
include_guard(DIRECTORY)
find_package(Protobuf REQUIRED)

function(corvale_proto_library target)
  cmake_parse_arguments(P "" "" "PROTOS;IMPORTS" ${ARGN})
  set(src_dir ${CMAKE_CURRENT_LIST_DIR})
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${src_dir})
  set(out_dir ${CMAKE_BINARY_DIR}/${rel})
  file(MAKE_DIRECTORY ${out_dir})

  set(import_args -I ${src_dir})
  set(import_deps "")
  foreach(dep IN LISTS P_IMPORTS)
    get_target_property(dep_dir ${dep} CORVALE_PROTO_DIR)
    get_target_property(dep_protos ${dep} CORVALE_PROTO_FILES)
    list(APPEND import_args -I ${dep_dir})
    list(APPEND import_deps ${dep_protos})
  endforeach()

  set(sources "")
  set(proto_files "")
  foreach(p IN LISTS P_PROTOS)
    get_filename_component(stem ${p} NAME_WE)
    set(abs ${src_dir}/${p})
    list(APPEND proto_files ${abs})
    add_custom_command(
      OUTPUT ${out_dir}/${stem}.pb.cc ${out_dir}/${stem}.pb.h
      COMMAND protobuf::protoc --cpp_out=${out_dir} ${import_args} ${abs}
      DEPENDS ${abs} ${import_deps} protobuf::protoc
      COMMENT "protoc ${rel}/${p}"
      VERBATIM)
    list(APPEND sources ${out_dir}/${stem}.pb.cc)
  endforeach()

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${out_dir} ${CMAKE_BINARY_DIR})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf ${P_IMPORTS})
  set_target_properties(${target} PROPERTIES
    CORVALE_PROTO_DIR ${src_dir}
    CORVALE_PROTO_FILES "${proto_files}")
endfunction()

# Links a proto library into a subsystem library, which is an INTERFACE library while its
# folder has no sources yet and a STATIC one afterwards.
function(corvale_link_proto_library lib proto_target)
  get_target_property(type ${lib} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_link_libraries(${lib} INTERFACE ${proto_target})
  else()
    target_link_libraries(${lib} PUBLIC ${proto_target})
  endif()
endfunction()
