# The format tests make their inputs with the fixture writers of testing/content-fixtures.
if(TARGET content_tests)
  target_link_libraries(content_tests PRIVATE content_fixtures)
endif()
if(TARGET encoding_table_bench)
  target_link_libraries(encoding_table_bench PRIVATE content_fixtures)
endif()
