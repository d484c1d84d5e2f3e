# Frame codecs: zlib inflate; LZ4 blocks are decoded by our own code (the stream ciphers are in
# content/crypto).
pkg_check_modules(FRAMES_ZLIB REQUIRED IMPORTED_TARGET GLOBAL zlib)
target_link_libraries(corvale_content PUBLIC PkgConfig::FRAMES_ZLIB)
# liblz4 is the reference the block tests and the benchmark compare with.
pkg_check_modules(FRAMES_LZ4 REQUIRED IMPORTED_TARGET GLOBAL liblz4)
# The round-trip tests make their frames with the independent writer of testing/.
if(TARGET content_tests)
  target_link_libraries(content_tests PRIVATE corvale_frame_writer PkgConfig::FRAMES_LZ4)
endif()
if(TARGET decoder_bench)
  target_link_libraries(decoder_bench PRIVATE corvale_frame_writer PkgConfig::FRAMES_LZ4)
endif()
if(TARGET lz4_block_fuzz)
  target_link_libraries(lz4_block_fuzz PRIVATE PkgConfig::FRAMES_LZ4)
endif()
