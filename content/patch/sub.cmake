# The patch tests and the applier's fuzz target take their patches and fixed base from the
# independent writer of testing/content-fixtures.
if(TARGET bspatch_fuzz)
  target_link_libraries(bspatch_fuzz PRIVATE content_fixtures)
endif()
if(TARGET bspatch_bench)
  target_link_libraries(bspatch_bench PRIVATE content_fixtures)
endif()
