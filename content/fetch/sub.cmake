# The fetcher's tests download from real servers on loopback: nginx serving content-network
# trees (made by running the content-network program) and the collector for servers that
# misbehave.
if(TARGET content_tests)
  target_link_libraries(content_tests PRIVATE net_bench test_collector)
endif()
