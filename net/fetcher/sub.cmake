# The fetcher's tests and benchmarks run against the network bench of testing/: nginx, the
# scripted collector and the black hole.
if(TARGET net_tests)
  target_link_libraries(net_tests PRIVATE net_bench test_collector)
endif()
if(TARGET fetch_bench)
  target_link_libraries(fetch_bench PRIVATE net_bench)
endif()
