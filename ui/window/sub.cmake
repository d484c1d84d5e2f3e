# The window on X11: Xlib with the MIT-SHM extension.
pkg_check_modules(UIWINDOW_X11 REQUIRED IMPORTED_TARGET x11 xext)
target_link_libraries(corvale_ui PUBLIC PkgConfig::UIWINDOW_X11)

# The window benchmark reads the English texts from the sources, as the window tests do.
if(TARGET window_render_bench)
  target_compile_definitions(window_render_bench PRIVATE UI_DRAW_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
endif()
