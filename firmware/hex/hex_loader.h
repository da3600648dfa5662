#pragma once
// TouchBench's strict Intel HEX reader: line by line, every error a message box.

#include <string>

#include "firmware/hex/firmware_image.h"

namespace tavrin::hex {

enum class LoadMode { Check, Program };

// Where the reader reports while it works. Every method has a do-nothing default.
class LoadObserver {
 public:
  virtual ~LoadObserver() = default;
  virtual void MemoLine(const std::string&) {}    // a new status line
  virtual void MemoAppend(const std::string&) {}  // text added to the last status line
  virtual void GaugeRange(int /*max*/) {}
  virtual void GaugePosition(int /*position*/) {}
  virtual void DumpLine(const std::string&) {}  // one line of the data-buffer view
  virtual void Pause(int /*ms*/) {}             // lets the views repaint during the dump
  // The error box (caption text::kCaption, error icon).
  virtual void Error(const std::string& /*message*/) {}
};

struct LoadOptions {
  bool dump = false;  // team-member mode with "Show Hex" ticked
};

struct LoadResult {
  bool ok = false;
  std::string error;  // the box text when !ok
};

// Loads path into image. The image's dataFlashStart is read as set by the caller. On failure
// the image is left as far as it was filled and must not be programmed.
LoadResult LoadHexImage(const std::string& path, LoadMode mode, FirmwareImage& image,
                        LoadObserver* observer = nullptr, LoadOptions options = {});

// The same on text already in memory (path checks skipped); used by the fuzzer and tests.
LoadResult ParseHexText(std::string_view text, LoadMode mode, FirmwareImage& image,
                        LoadObserver* observer = nullptr, LoadOptions options = {});

}  // namespace tavrin::hex
