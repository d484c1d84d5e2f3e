# The analytics event messages: business-intelligence events, the run-on-startup report and
# the telemetry envelope with its context, generated into corvale_analytics_proto.
include(${CMAKE_SOURCE_DIR}/cmake/proto_library.cmake)
corvale_proto_library(corvale_analytics_proto
  PROTOS
    wickstarterror.proto
    selfPatch.proto
    session_generate.proto
    wickstartsession.proto
    installreport.proto
    telemetry_client_run_on_startup.proto
    telemetry_context.proto
    telemetry_envelope.proto
  IMPORTS corvale_telemetry_proto)
corvale_link_proto_library(corvale_analytics corvale_analytics_proto)
