# The TLS filter runs over OpenSSL's libssl.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(corvale_net PUBLIC OpenSSL::SSL)
# The proxy tests run against the forward proxy stand-in of testing/.
if(TARGET net_tests)
  target_link_libraries(net_tests PRIVATE test_proxy)
endif()
if(TARGET tls_bench)
  target_link_libraries(tls_bench PRIVATE net_bench test_collector)
endif()
