# The archive tests take OpenSSL's MD5 as the oracle of ours, and their fixtures (imploded
# streams, patches) from the independent writers of testing/archive-fixtures.
if(TARGET archive_tests)
  target_link_libraries(archive_tests PRIVATE archive_fixtures)
endif()
