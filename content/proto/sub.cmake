# The content library's telemetry messages, generated into corvale_content_proto; they import
# the descriptor options of base/telemetry.
include(${CMAKE_SOURCE_DIR}/cmake/proto_library.cmake)
corvale_proto_library(corvale_content_proto PROTOS
  TransparentProxy.proto
  TruncatedError.proto
  DownloadPerformance.proto
  RepairDetails.proto
  RepairFailure.proto
  GarbageCollection.proto
  Compaction.proto
  Unrecognized.proto
  IMPORTS corvale_telemetry_proto)
corvale_link_proto_library(corvale_content corvale_content_proto)
# The wire goldens are written with the hex test utility of base/strings.
if(TARGET content_tests)
  target_link_libraries(content_tests PRIVATE corvale_base)
endif()
