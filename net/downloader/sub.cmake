# The downloader's benchmark runs against nginx of the network bench.
if(TARGET downloader_bench)
  target_link_libraries(downloader_bench PRIVATE net_bench)
endif()
