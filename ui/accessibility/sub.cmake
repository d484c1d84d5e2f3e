# The accessibility bus bridge speaks D-Bus through sd-bus.
pkg_check_modules(UIA11Y_SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
target_link_libraries(corvale_ui PUBLIC PkgConfig::UIA11Y_SYSTEMD)
