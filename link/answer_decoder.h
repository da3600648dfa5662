#pragma once
// The controller's answers to TP commands (input kind 0xA3), decoded on the reader thread into
// the device-information record and a line for the receive window.

#include <atomic>
#include <functional>
#include <optional>
#include <string>

#include "link/device_info.h"
#include "link/hid_link.h"

namespace tavrin::link {

class AnswerDecoder {
 public:
  AnswerDecoder(HidLink& link, DeviceInfoStore& info) : link_(link), info_(info) {}

  // The line for the answer ("" when it prints nothing), or nullopt for an answer this decoder
  // does not know (printed raw).
  std::optional<std::string> DecodeAnswer(const Report& r);

  // "Get_MP_Information" starts a new production record.
  void StartProductionInfo();

  // Hooks, all optional. onBusy runs on the reader thread; onPanel and onPanelAgain on the
  // loop thread (onPanel while the reader waits: the settings form takes the panel values).
  std::function<void(bool busy)> onBusy;
  std::function<void(uint32_t resolutionX, uint32_t resolutionY, uint8_t channelsX,
                     uint8_t channelsY)>
      onPanel;
  std::function<void()> onPanelAgain;
  // Node data of CapView v1 is 16-bit (else 8-bit).
  std::atomic<bool> nodeData16{false};

 private:
  std::string Panel(const Report& r);
  std::string Kernel(const Report& r, const DeviceInfo& before);
  std::string Production(const Report& r);
  HidLink& link_;
  DeviceInfoStore& info_;
};

// The text of a complete 64-byte production record.
std::string DecodeProductionRecord(const std::array<uint8_t, 64>& m);

}  // namespace tavrin::link
