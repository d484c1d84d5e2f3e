# The merge benchmark makes its member indices with the independent writer of
# testing/content-fixtures.
if(TARGET archive_index_group_bench)
  target_link_libraries(archive_index_group_bench PRIVATE content_fixtures)
endif()
