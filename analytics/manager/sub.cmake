# The caller-side benchmark sends to the loopback collector.
if(TARGET analytics_manager_bench)
  target_link_libraries(analytics_manager_bench PRIVATE test_collector)
endif()
