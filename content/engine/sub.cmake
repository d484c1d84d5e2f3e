# The planning benchmark makes its manifests with the fixture writers of testing/content-fixtures.
if(TARGET containerless_work_bench)
  target_link_libraries(containerless_work_bench PRIVATE content_fixtures)
endif()
