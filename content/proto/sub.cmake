# The content library's telemetry messages and the descriptor options every telemetry schema
# is annotated with, generated into corvale_content_proto.
include(${CMAKE_CURRENT_LIST_DIR}/proto_library.cmake)
corvale_proto_library(corvale_content_proto PROTOS
  telemetry_extensions.proto
  TransparentProxy.proto
  TruncatedError.proto
  DownloadPerformance.proto
  RepairDetails.proto
  RepairFailure.proto
  GarbageCollection.proto
  Compaction.proto
  Unrecognized.proto)
corvale_link_proto_library(corvale_content corvale_content_proto)
