# The screen benchmark measures against pixman's compositing of the same layers.
if(TARGET screen_render_bench)
  pkg_check_modules(UISCREENS_PIXMAN REQUIRED IMPORTED_TARGET pixman-1)
  target_link_libraries(screen_render_bench PRIVATE PkgConfig::UISCREENS_PIXMAN)
endif()
