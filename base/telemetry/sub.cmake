# The descriptor options every telemetry schema is annotated with, generated into
# corvale_telemetry_proto; the content library's and the analytics' messages import them.
include(${CMAKE_SOURCE_DIR}/cmake/proto_library.cmake)
corvale_proto_library(corvale_telemetry_proto PROTOS telemetry_extensions.proto)
