# The streamed-read benchmark over HTTP serves its files from nginx (testing/net-bench) in the
# servers' layout (testing/archive-fixtures) and measures curl the way the fetcher's benchmarks
# do (net/fetcher/bench_util.h).
if(TARGET http_streaming_bench)
  target_link_libraries(http_streaming_bench PRIVATE net_bench archive_fixtures corvale_net)
endif()
