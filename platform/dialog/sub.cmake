find_package(PkgConfig REQUIRED)
pkg_check_modules(X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(corvale_platform PUBLIC PkgConfig::X11)
