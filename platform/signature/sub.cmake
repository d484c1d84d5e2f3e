# The code-signature check works on CMS SignedData through OpenSSL.
find_package(OpenSSL 3 REQUIRED)
target_link_libraries(corvale_platform PUBLIC OpenSSL::Crypto)
