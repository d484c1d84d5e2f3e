# The measurement-protocol sink matches its dimension and metric names with PCRE2.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ANALYTICS_PCRE2 REQUIRED IMPORTED_TARGET libpcre2-8)
target_link_libraries(corvale_analytics PUBLIC PkgConfig::ANALYTICS_PCRE2)
