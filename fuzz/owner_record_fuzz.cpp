// Owner records as they arrive on the socket, whatever their bytes.
#include <cstdint>

#include "platform/ipc/owner_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = tavrin::ipc::DecodeRecord(data, size);
  if (r) {
    if (r->kind != tavrin::ipc::kStatusRecord && r->kind != tavrin::ipc::kProgressRecord) __builtin_trap();
    auto again = tavrin::ipc::DecodeRecord(tavrin::ipc::EncodeRecord(*r).data(), tavrin::ipc::kHeaderBytes + tavrin::ipc::kRecordBytes);
    if (!again || again->kind != r->kind) __builtin_trap();
  }
  return 0;
}
