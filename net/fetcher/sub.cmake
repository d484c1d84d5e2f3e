# The fetcher's tests and benchmarks run against the network bench of testing/: nginx, the
# scripted collector, the black hole and the capturing diagnostics sink.
if(TARGET net_tests)
  target_link_libraries(net_tests PRIVATE net_bench net_bench_diag)
endif()
if(TARGET fetch_bench)
  target_link_libraries(fetch_bench PRIVATE net_bench)
endif()
