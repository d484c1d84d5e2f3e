# The setup core's option parser matches arguments with PCRE2.
pkg_check_modules(PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(corvale_setup PUBLIC PkgConfig::PCRE2)
