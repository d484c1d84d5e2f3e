# The window on X11: Xlib with the MIT-SHM extension.
pkg_check_modules(UIWINDOW_X11 REQUIRED IMPORTED_TARGET x11 xext)
target_link_libraries(corvale_ui PUBLIC PkgConfig::UIWINDOW_X11)
