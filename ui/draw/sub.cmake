# Drawing: FreeType and HarfBuzz for text, fontconfig for installed faces, libpng for images.
pkg_check_modules(UIDRAW_FREETYPE REQUIRED IMPORTED_TARGET GLOBAL freetype2)
pkg_check_modules(UIDRAW_HARFBUZZ REQUIRED IMPORTED_TARGET GLOBAL harfbuzz)
pkg_check_modules(UIDRAW_FONTCONFIG REQUIRED IMPORTED_TARGET GLOBAL fontconfig)
pkg_check_modules(UIDRAW_PNG REQUIRED IMPORTED_TARGET GLOBAL libpng)
target_link_libraries(corvale_ui PUBLIC PkgConfig::UIDRAW_FREETYPE PkgConfig::UIDRAW_HARFBUZZ
  PkgConfig::UIDRAW_FONTCONFIG PkgConfig::UIDRAW_PNG)

if(TARGET ui_tests)
  # Text tests compare with golden images beside the sources (found there when the
  # environment does not name the source folder).
  target_link_libraries(ui_tests PRIVATE corvale_golden)
  target_compile_definitions(ui_tests PRIVATE UI_DRAW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()

# The blend benchmark measures against pixman's compositing on the same buffers.
if(TARGET blend_bench)
  pkg_check_modules(UIDRAW_PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
  target_link_libraries(blend_bench PRIVATE PkgConfig::UIDRAW_PIXMAN)
endif()
