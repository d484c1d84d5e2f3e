# The download tests talk to real servers on loopback: the collector, which misbehaves when
# asked to.
if(TARGET content_tests)
  target_link_libraries(content_tests PRIVATE test_collector)
endif()
