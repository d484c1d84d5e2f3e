# Frame codecs: zlib inflate, liblz4 block decoding and nettle's stream ciphers.
pkg_check_modules(FRAMES_ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
pkg_check_modules(FRAMES_LZ4 REQUIRED IMPORTED_TARGET GLOBAL liblz4)
pkg_check_modules(FRAMES_NETTLE REQUIRED IMPORTED_TARGET GLOBAL nettle)
target_link_libraries(corvale_content PUBLIC PkgConfig::FRAMES_ZLIB PkgConfig::FRAMES_LZ4 PkgConfig::FRAMES_NETTLE)
# The round-trip tests make their frames with the independent writer of testing/.
if(TARGET content_tests)
  target_link_libraries(content_tests PRIVATE corvale_frame_writer)
endif()
if(TARGET decoder_bench)
  target_link_libraries(decoder_bench PRIVATE corvale_frame_writer)
endif()
