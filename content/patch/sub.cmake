# The applier's fuzz target takes its fixed base from the independent writer of
# testing/content-fixtures (the tests link it through content_tests).
if(TARGET bspatch_fuzz)
  target_link_libraries(bspatch_fuzz PRIVATE content_fixtures)
endif()
