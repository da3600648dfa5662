#pragma once
// tavrin cdc analyze / play: the capacitance viewer's analysis and player on a record file.

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace tavrin::cli {

struct CdcAnalyzeOptions {
  std::filesystem::path file;
  std::string option = "none";  // none|max|min|delta|signal
  bool snr = false;
  // The record came from the bridge's capture over I2C: each frame folds into the per-node
  // extremes as the capture did (kernel-7/8 records are known by their family and data type).
  bool bridgeCapture = false;
  std::optional<std::filesystem::path> recordDir;
  std::optional<std::filesystem::path> settings;  // TouchBenchPara.ini (else the program's)
  std::function<std::tm()> localTime;             // the recording's time (default: now)
};
int RunCdcAnalyze(const CdcAnalyzeOptions& o, std::ostream& out, std::ostream& err);

// tavrin cdc capture: the acquisition without a window, against the device TAVRIN_HID names.
struct CdcCaptureOptions {
  std::optional<int> type, format, cdcType;  // "Sensing Method", "Data Format", "Data Type" items
  // The same items by their texts ("Mutual CDC", "mutual-cdc", "8 Bits", "bg-cdc"): letters and
  // digits compared, case and the rest ignored. A name wins over the number.
  std::optional<std::string> typeName, formatName, cdcTypeName;
  const std::atomic<bool>* stop = nullptr;  // set by a signal: stop at the next frame (or pass)
  bool json = false;  // one summary object (frames' statistics) on standard output; the lines on standard error
  std::string option = "none";
  int frames = 10;
  bool snr = false;
  bool team = false;  // internal mode
  std::optional<std::filesystem::path> recordDir;
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> mapping;  // a node mapping file (kernel classes 7 and 8)
  std::function<std::tm()> localTime;
};
// tavrin cdc dump: the register dump of kernel classes 7 and 8, saved as three RTF files.
struct CdcDumpOptions {
  std::filesystem::path out;  // DIR/NAME.rtf: [Stage_1]NAME.rtf … in DIR
  std::optional<int> type, format;
  bool singleDrive = false, force = false;
  std::optional<std::filesystem::path> settings;
  const std::atomic<bool>* stop = nullptr;  // set by a signal: stop after the register being read
};
}  // namespace tavrin::cli
namespace tavrin {
class HidBus;
class EventLoop;
}  // namespace tavrin
namespace tavrin::cli {
int RunCdcCapture(const CdcCaptureOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err);
int RunCdcDump(const CdcDumpOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err);

struct CdcPlayOptions {
  std::filesystem::path file;
  std::optional<int> frame;
  std::optional<std::string> from, to;
  bool repeat = false;
  int steps = 0;
};
int RunCdcPlay(const CdcPlayOptions& o, std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
