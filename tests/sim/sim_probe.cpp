// Test helper: opens the first device of the chosen backend, asks for the bridge's version
// and prints the answer. With TAVRIN_TRACE set, both reports land in the trace.
#include <cstdio>
#include <vector>

#include "platform/hid/hid_bus_factory.h"

int main() {
  auto choice = tavrin::ChooseHidBus(std::nullopt);
  if (!choice.bus) {
    std::fprintf(stderr, "%s\n", choice.error.c_str());
    return 2;
  }
  auto list = choice.bus->Enumerate();
  if (list.empty()) return 3;
  auto handle = choice.bus->Open(list[0].path, tavrin::HidAccess::ReadWrite);
  if (!handle) return 4;
  std::vector<uint8_t> report(list[0].outputReportLength, 0);
  report[0] = 3;
  report[1] = 0xA2;
  report[2] = 0x02;
  if (!handle->Write(report)) return 5;
  std::vector<uint8_t> answer(list[0].inputReportLength);
  size_t got = 0;
  if (handle->Read(answer, 2000, &got) != tavrin::HidReadStatus::Ok) return 6;
  for (size_t i = 0; i < got; ++i) std::printf("%s%02X", i ? " " : "", answer[i]);
  std::printf("\n");
  return 0;
}
