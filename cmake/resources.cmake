# Module resources: files packed into the ELF section ".rsrc" of every executable of the build.
#
# Adding a resource (from any folder's CMakeLists.txt or sub.cmake):
#
#   corvale_add_resource(JSON SETTINGS.JSON ${CMAKE_CURRENT_SOURCE_DIR}/settings.json)
#   corvale_add_resource(STRINGS STRINGS.BIN ${CMAKE_CURRENT_BINARY_DIR}/strings.bin DEPENDS make_strings)
#
#   FILE may be relative to the calling list file. TYPE and NAME are letters, digits, '.', '_' and '-' (at most 63 characters each); lookups
#   ignore ASCII case. FILE is a source file or a file generated in the build tree; for a generated
#   file name the target that makes it with DEPENDS (the output of an add_custom_command is also
#   picked up as a file dependency by Ninja). Every executable then carries the resource, the
#   program as well as the test programs, so a test reads its own resources like the program does.
#   At run time platform/resources/resource_file.h finds a resource by type and name in the
#   running executable (OwnResource) or in any ELF file (ReadResource).
#
# The version record: type "VERSION", name "1", a 52-byte fixed version block holding the
# project version (1.18.3.3094, from project()). platform::resources::ReadVersion reads it from
# any file.
#
# A fixture executable with another version: copy a built executable and rewrite its version
# record in place with the tool testing/set-version:
#
#   $CORVALE_BINARY_DIR/testing/set-version/set-version COPY 1.18.4.4000
#
# (rewrite before signing: the file's bytes change.)
#
# How the section is made: corvale_embed_resources(), called once at the end of the top
# CMakeLists.txt, writes one assembly file whose .rsrc section holds a directory of
# (type, name, offset, size) entries followed by the files themselves (.incbin), 16-byte
# aligned. The assembler computes every offset, so no packing tool runs at build time; the
# object is added to every executable target.
#
# Section layout (little endian, offsets from the start of the section):
#   header:  "CVRSRC" 0 1 (8 bytes), u32 format (1), u32 entry count
#   entries: u32 type offset, u32 type length, u32 name offset, u32 name length,
#            u64 data offset, u64 data size (32 bytes each)
#   then the zero-terminated type and name texts, then the data blocks.

enable_language(ASM)

set_property(GLOBAL PROPERTY CORVALE_RESOURCES "")
set_property(GLOBAL PROPERTY CORVALE_RESOURCE_TARGETS "")

function(corvale_add_resource type name file)
  cmake_parse_arguments(R "" "" "DEPENDS" ${ARGN})
  foreach(t IN ITEMS "${type}" "${name}")
    string(LENGTH "${t}" len)
    if(NOT t MATCHES "^[A-Za-z0-9._-]+$" OR len GREATER 63)
      message(FATAL_ERROR "corvale_add_resource: bad type or name '${t}'")
    endif()
  endforeach()
  # Relative to the list file that makes the call (a sub.cmake included by its subsystem too).
  get_filename_component(abs "${file}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_LIST_DIR}")
  if(abs MATCHES "[\"\\\\|;]")
    message(FATAL_ERROR "corvale_add_resource: unusable file path '${abs}'")
  endif()
  string(TOUPPER "${type}/${name}" key)
  get_property(all GLOBAL PROPERTY CORVALE_RESOURCES)
  foreach(e IN LISTS all)
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 0 t0)
    list(GET parts 1 n0)
    string(TOUPPER "${t0}/${n0}" k0)
    if(k0 STREQUAL key)
      message(FATAL_ERROR "corvale_add_resource: ${type} ${name} added twice")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY CORVALE_RESOURCES "${type}|${name}|${abs}")
  if(R_DEPENDS)
    set_property(GLOBAL APPEND PROPERTY CORVALE_RESOURCE_TARGETS ${R_DEPENDS})
  endif()
endfunction()

# Every executable target defined in DIR and below it.
function(_corvale_executables dir out)
  set(found "")
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t IN LISTS targets)
    get_target_property(kind ${t} TYPE)
    if(kind STREQUAL "EXECUTABLE")
      list(APPEND found ${t})
    endif()
  endforeach()
  get_property(subs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(s IN LISTS subs)
    _corvale_executables("${s}" more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

function(corvale_embed_resources)
  get_property(all GLOBAL PROPERTY CORVALE_RESOURCES)
  get_property(deps GLOBAL PROPERTY CORVALE_RESOURCE_TARGETS)

  # The version record: fixed version block of 13 words.
  set(v "${PROJECT_VERSION}")
  string(REPLACE "." ";" vl "${v}")
  list(LENGTH vl vn)
  while(vn LESS 4)
    list(APPEND vl 0)
    list(LENGTH vl vn)
  endwhile()
  list(GET vl 0 v0)
  list(GET vl 1 v1)
  list(GET vl 2 v2)
  list(GET vl 3 v3)
  math(EXPR ms "(${v0} << 16) | ${v1}" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR ls "(${v2} << 16) | ${v3}" OUTPUT_FORMAT HEXADECIMAL)

  set(entries "")
  set(texts "")
  set(blocks "")
  set(files "")
  # Entry 0 is the version record.
  string(APPEND entries "  .long .Lt0 - .Lrsrc, 7, .Ln0 - .Lrsrc, 1\n  .quad .Ld0 - .Lrsrc, .Le0 - .Ld0\n")
  string(APPEND texts ".Lt0: .asciz \"VERSION\"\n.Ln0: .asciz \"1\"\n")
  string(APPEND blocks "  .balign 16\n.Ld0:\n  .long 0xFEEF04BD, 0x00010000, ${ms}, ${ls}, ${ms}, ${ls}\n"
    "  .long 0x3F, 0, 0x00040004, 1, 0, 0, 0\n.Le0:\n")
  set(i 1)
  foreach(e IN LISTS all)
    string(REPLACE "|" ";" parts "${e}")
    list(GET parts 0 type)
    list(GET parts 1 name)
    list(GET parts 2 file)
    string(LENGTH "${type}" tl)
    string(LENGTH "${name}" nl)
    string(APPEND entries "  .long .Lt${i} - .Lrsrc, ${tl}, .Ln${i} - .Lrsrc, ${nl}\n"
      "  .quad .Ld${i} - .Lrsrc, .Le${i} - .Ld${i}\n")
    string(APPEND texts ".Lt${i}: .asciz \"${type}\"\n.Ln${i}: .asciz \"${name}\"\n")
    string(APPEND blocks "  .balign 16\n.Ld${i}:\n  .incbin \"${file}\"\n.Le${i}:\n")
    list(APPEND files "${file}")
    math(EXPR i "${i} + 1")
  endforeach()

  set(asm "${CMAKE_BINARY_DIR}/resources/rsrc_section.S")
  file(WRITE "${asm}.tmp"
    "/* Generated by cmake/resources.cmake: the module resources of every executable. */\n"
    "  .section .rsrc,\"\",@progbits\n"
    "  .balign 16\n"
    ".Lrsrc:\n"
    "  .ascii \"CVRSRC\"\n  .byte 0, 1\n"
    "  .long 1, ${i}\n"
    "${entries}${texts}${blocks}"
    "  .section .note.GNU-stack,\"\",@progbits\n")
  # Rewrite only when the text changed, so an unchanged configure relinks nothing.
  file(COPY_FILE "${asm}.tmp" "${asm}" ONLY_IF_DIFFERENT)
  file(REMOVE "${asm}.tmp")

  set_source_files_properties("${asm}" PROPERTIES LANGUAGE ASM OBJECT_DEPENDS "${files}")
  add_library(corvale_rsrc OBJECT "${asm}")
  if(deps)
    add_dependencies(corvale_rsrc ${deps})
  endif()

  _corvale_executables("${CMAKE_SOURCE_DIR}" exes)
  foreach(t IN LISTS exes)
    target_sources(${t} PRIVATE $<TARGET_OBJECTS:corvale_rsrc>)
    add_dependencies(${t} corvale_rsrc)
  endforeach()
endfunction()
