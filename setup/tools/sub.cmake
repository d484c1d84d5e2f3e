# The setup core's option parser matches arguments with PCRE2.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(corvale_setup PUBLIC PkgConfig::PCRE2)

# The text tables are compiled from the readable sources at build time; the compiler stops the
# build when a locale, a key or a code is missing or a text's conversions or placeholders differ
# from its English text.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(CORVALE_TEXT_COMPILER ${CMAKE_CURRENT_LIST_DIR}/text_compiler.py)
set(CORVALE_STRING_TEXTS ${CMAKE_SOURCE_DIR}/resources/strings CACHE PATH
    "Folder of the string table's sources (locales.json and one <locale>.json per locale)")
set(CORVALE_ERROR_TEXTS ${CMAKE_SOURCE_DIR}/resources/errors CACHE PATH
    "Folder of the error catalogues' sources (wks/ and agt/, one <locale>.json per block)")
set(CORVALE_TEXTS_OUT ${CMAKE_BINARY_DIR}/generated/texts)

foreach(category WKS AGT)
  string(TOLOWER ${category} lower)
  string(SUBSTRING ${lower} 1 2 rest)
  string(SUBSTRING ${category} 0 1 first)
  set(symbol k${first}${rest}Catalogue)
  file(GLOB sources CONFIGURE_DEPENDS ${CORVALE_ERROR_TEXTS}/${lower}/*.json)
  add_custom_command(
    OUTPUT ${CORVALE_TEXTS_OUT}/error_catalogue_${lower}.cc ${CORVALE_TEXTS_OUT}/${category}.bin
    COMMAND Python3::Interpreter ${CORVALE_TEXT_COMPILER} catalogue --category ${category}
            --texts ${CORVALE_ERROR_TEXTS}/${lower} --out ${CORVALE_TEXTS_OUT}/${category}.bin
            --cc ${CORVALE_TEXTS_OUT}/error_catalogue_${lower}.cc --symbol ${symbol}
    DEPENDS ${CORVALE_TEXT_COMPILER} ${sources}
    COMMENT "Compiling the ${category} error catalogue"
    VERBATIM)
  target_sources(corvale_setup PRIVATE ${CORVALE_TEXTS_OUT}/error_catalogue_${lower}.cc)
endforeach()

file(GLOB string_sources CONFIGURE_DEPENDS ${CORVALE_STRING_TEXTS}/*.json)
add_custom_command(
  OUTPUT ${CORVALE_TEXTS_OUT}/STRINGS.BIN
  COMMAND Python3::Interpreter ${CORVALE_TEXT_COMPILER} strings
          --meta ${CORVALE_STRING_TEXTS}/locales.json --texts ${CORVALE_STRING_TEXTS}
          --out ${CORVALE_TEXTS_OUT}/STRINGS.BIN
  DEPENDS ${CORVALE_TEXT_COMPILER} ${string_sources}
  COMMENT "Compiling the string table STRINGS.BIN"
  VERBATIM)
add_custom_target(corvale_string_table ALL DEPENDS ${CORVALE_TEXTS_OUT}/STRINGS.BIN)
add_dependencies(corvale_setup corvale_string_table)

if(TARGET setup_tests)
  # Tests run the text compiler on fixtures; they find it in the source tree.
  target_compile_definitions(setup_tests PRIVATE CORVALE_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# The string table travels in the executable as the resource STRINGS.BIN of type STRINGS; the
# settings as SETTINGS.JSON (the product's record) and SERVICES.JSON (the addresses, trust and
# time-outs of the services this build talks to), both of type JSON.
corvale_add_resource(STRINGS STRINGS.BIN ${CORVALE_TEXTS_OUT}/STRINGS.BIN DEPENDS corvale_string_table)
corvale_add_resource(JSON SETTINGS.JSON ${CMAKE_SOURCE_DIR}/resources/settings/SETTINGS.JSON)
corvale_add_resource(JSON SERVICES.JSON ${CMAKE_SOURCE_DIR}/resources/settings/SERVICES.JSON)
