# The multiplexer's zlib stage and the archive's CRC-32 use Debian's zlib.
pkg_check_modules(ARCHIVE_ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
target_link_libraries(corvale_archive PUBLIC PkgConfig::ARCHIVE_ZLIB)
