# The TLS filter runs over OpenSSL's libssl.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(corvale_net PUBLIC OpenSSL::SSL)
