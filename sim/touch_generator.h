#pragma once
// Plays a scripted gesture as touch reports: one to ten fingers moving in a straight line
// (a stroke) or staying put (a tap), at a chosen rate, in the report layout the device sends.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/sim_bus.h"

namespace tavrin::sim {

enum class TouchLayout { Usb, BridgeRaw, Protocol1, Protocol2, Protocol3 };

struct Gesture {
  TouchLayout layout = TouchLayout::Protocol3;
  int fingers = 1;                 // 1..10
  int fromX = 500, fromY = 500;    // the first finger; the others to its right
  int toX = 3500, toY = 3500;      // a tap stays at from
  int spacing = 300;               // between fingers, in X
  int64_t startMs = 100;
  int durationMs = 1000;
  int rateHz = 100;
  int maxPoints = 10;              // slots a report carries
  int repeatMs = 0;                // > 0: the gesture starts again every repeatMs
  int key = -1;                    // >= 0: a touch key held for the gesture instead of fingers
  bool bar = false;                // protocol 2: the scroll bar slides from fromX to toX
  int joinMs = 0;                  // the fingers after the first come down this long after the start
  // Protocol 3: the firmware-mode byte, one value after the other, each for modeMs.
  std::vector<uint8_t> modes;
  int modeMs = 500;
  uint8_t reportId = 3;
};

// Builds one report: the fingers at (x, y) for finger i = x + i·spacing; down or lifted. For
// a key gesture, the key's report; for a bar gesture, the bar at value x.
// atMs: time since the gesture's start (fingers joining, the mode byte).
std::vector<uint8_t> TouchReport(const Gesture& g, int x, int y, bool down, int atMs = 0);

// Schedules the whole gesture (reports while it lasts, then one report lifting every finger).
void PlayGesture(SimBus& bus, std::shared_ptr<SimDevice> device, const Gesture& g);

}  // namespace tavrin::sim
