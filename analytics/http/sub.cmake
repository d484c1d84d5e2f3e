# The analytics transport runs over libcurl; its tests talk to the loopback collector.
find_package(CURL REQUIRED)
target_link_libraries(corvale_analytics PUBLIC CURL::libcurl)
if(TARGET analytics_tests)
  target_link_libraries(analytics_tests PRIVATE test_collector)
endif()
