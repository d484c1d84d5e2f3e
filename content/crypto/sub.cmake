# The stream ciphers of encrypted content run on nettle's Salsa20 and ARC4.
pkg_check_modules(CRYPTO_NETTLE REQUIRED IMPORTED_TARGET GLOBAL nettle)
target_link_libraries(corvale_content PUBLIC PkgConfig::CRYPTO_NETTLE)
