// Whether byte ranges of a file are present locally. Only the streaming file system can answer
// "no"; until it is installed every range is local.
#pragma once

#include <cstdint>

namespace Halvorn::File {
struct StreamRecord;
}

namespace System_Zendra {

using RangeLocalFunction = bool (*)(Halvorn::File::StreamRecord* stream, uint64_t offset, uint64_t length);

// IsRangeLocal: true for a null stream, a stream of another driver, or when no function is set.
bool IsRangeLocal(Halvorn::File::StreamRecord* stream, uint64_t offset, uint64_t length);
// Installed by the streaming file system.
void SetRangeLocalFunction(RangeLocalFunction function);
// The stream belongs to the streaming file system (its reads fetch and retry on their own).
bool IsStreamedFile(const Halvorn::File::StreamRecord* stream);

// The streaming option "active" (it is printed in corruption reports); false until the
// streaming file system installs its answer.
using StreamingActiveFunction = bool (*)();
void SetStreamingActiveFunction(StreamingActiveFunction function);
bool IsStreamingActive();

}  // namespace System_Zendra
