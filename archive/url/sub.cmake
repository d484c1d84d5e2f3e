# The URL client runs over libcurl (one multi handle on one IO thread); its tests talk to nginx
# (testing/net-bench) and to the misbehaving collector (testing/collector) on loopback.
find_package(CURL REQUIRED)
target_link_libraries(corvale_archive PUBLIC CURL::libcurl)
if(TARGET archive_tests)
  target_link_libraries(archive_tests PRIVATE net_bench test_collector)
endif()
# The benchmark measures curl the way the fetcher's benchmarks do (net/fetcher/bench_util.h).
if(TARGET url_client_bench)
  target_link_libraries(url_client_bench PRIVATE net_bench corvale_net)
endif()
