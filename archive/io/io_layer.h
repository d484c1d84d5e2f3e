// The records of the IO stack: a layer (its flag and eleven operation entries) and a request.
//
// A stack is a chain of layer nodes; every operation column is packed from the top down, so a
// handler that passes a request on calls the same operation of its node's next.
#pragma once

#include <cstdint>

namespace Zendra {
struct MemberEntry;
}

namespace System_Zendra {

struct ArchiveFile;
struct IOLayer;
struct IORequest;

using IOOperation = bool (*)(IOLayer* node, IORequest* request);

enum IOOperationIndex : int {
  IO_OPEN = 0,
  IO_CLOSE,
  IO_READ,
  IO_WRITE,
  IO_FLUSH,
  IO_GET_SIZE,
  IO_SET_SIZE,
  IO_SET_POSITION,
  IO_REOPEN,
  IO_DROP_BUFFERS,
  IO_MAP_SPAN,
  IO_OPERATION_COUNT,
};

// The operation code a request carries: the entry's place in the record (Open 8 ... MapSpan 48).
constexpr uint32_t OperationCode(int index) { return 8 + 4 * static_cast<uint32_t>(index); }
constexpr int OperationIndex(uint32_t code) { return static_cast<int>((code - 8) / 4); }

struct IOLayer {
  uint32_t flags = 0;  // the layer's own flag ORed with every layer's below it
  IOLayer* next = nullptr;
  IOOperation operations[IO_OPERATION_COUNT] = {};
};

// Request flags beyond the caller's open flags (Zendra::OpenFlags).
enum RequestFlags : uint32_t {
  REQUEST_WRITING = 0x4,
  REQUEST_REOPEN = 0x10000,
  REQUEST_NO_TABLE_SPACE = 0x20000,
};

// Zeroed ahead of every use.
struct IORequest {
  uint32_t op = 0;
  ArchiveFile* file = nullptr;
  const char* name = nullptr;
  const char* altName = nullptr;
  uint32_t flags = 0;
  const Zendra::MemberEntry* entry = nullptr;
  int32_t index = 0;
  void* buffer = nullptr;
  uint64_t offset = 0;
  int32_t size = 0;
  uint8_t flag = 0;
};

// Runs the request's operation on the node (the top of a stack, or a layer's next).
inline bool RunOperation(IOLayer* node, IORequest* request) {
  if (!node) return false;
  const int index = OperationIndex(request->op);
  if (index < 0 || index >= IO_OPERATION_COUNT || !node->operations[index]) return false;
  return node->operations[index](node, request);
}
// Passes a request on to the layer below.
inline bool PassOn(IOLayer* node, IORequest* request) { return RunOperation(node->next, request); }

// A transfer request (operation IO_READ or IO_WRITE) of count bytes at offset.
inline IORequest TransferRequest(ArchiveFile* file, int operation, void* buffer, uint64_t offset, uint64_t count) {
  IORequest r;
  r.op = OperationCode(operation);
  r.file = file;
  r.buffer = buffer;
  r.offset = offset;
  r.size = static_cast<int32_t>(count);
  return r;
}

// A layer's own transfer to the layers below it; *done gets the bytes moved.
inline bool PassTransfer(IOLayer* node, ArchiveFile* file, int operation, void* buffer, uint64_t offset, uint64_t count,
                         uint32_t* done = nullptr) {
  IORequest r = TransferRequest(file, operation, buffer, offset, count);
  const bool ok = PassOn(node, &r);
  if (done) *done = r.size > 0 ? static_cast<uint32_t>(r.size) : 0;
  return ok;
}

}  // namespace System_Zendra
