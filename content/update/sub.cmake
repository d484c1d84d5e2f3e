# The transaction's tests inject the failures of Windows file systems through the platform's
# fault table.
if(TARGET content_tests)
  target_link_libraries(content_tests PRIVATE corvale_platform)
endif()
