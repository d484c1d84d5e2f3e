# The fetcher's tests download from real servers on loopback: nginx serving content-network
# trees (made by running the content-network program) and the collector for servers that
# misbehave.
if(TARGET content_tests)
  target_link_libraries(content_tests PRIVATE net_bench test_collector)
endif()
# The benchmark makes its object with the content-network program and serves it with nginx.
if(TARGET network_fetch_bench)
  target_link_libraries(network_fetch_bench PRIVATE net_bench)
  add_dependencies(network_fetch_bench content-network)
  target_compile_definitions(network_fetch_bench PRIVATE CONTENT_NETWORK_PROGRAM="$<TARGET_FILE:content-network>")
endif()
