#pragma once
// Acquisition: the data types a controller offers, the data mode each one sets, the frame loop
// that reads it, and the loop itself with its frame end (keys, references, statistics, record).
// Runs on the loop thread; waits pump the loop, so Stop and Record stay usable.

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capview2/analysis.h"
#include "capview2/cdc_session.h"
#include "capview2/cdc_settings.h"
#include "capview2/mapping_file.h"
#include "capview2/record_writer.h"

namespace tavrin::capview2 {

// The side panel after connecting.
struct DataTypeList {
  std::vector<std::string> items;
  std::vector<bool> enabled;
  int initial = -1;  // -1: the choice stays as it was
  bool twoColumns = false;
  bool showDataFormat = true, showDataType = true, showDriveMethod = false;
  bool showMapping = false, showDetail = false, showDebug = false;
  bool dataFormatEnabled = true, dataTypeEnabled = true;
};
DataTypeList BuildDataTypeList(const PANEL_INFORMATION& info, const std::array<uint8_t, 4>& caps, bool internalMode);

// "Data Format" items after a "Sensing Method" change (families 8 to 11; others: nothing changes).
struct DataFormatChange {
  bool changes = false;
  std::vector<std::string> items;
  bool enabled = true;
  bool detailEnabled = true;        // family 10 and 11: "Detail Setting" items
  std::optional<bool> multiDriveEnabled, singleDriveEnabled;
  bool chooseSingleDrive = false;
};
DataFormatChange DataFormatForSensing(int family, int previousItem, int item);

struct DataMode {
  uint8_t code = 0;
  bool wide = false;
  bool signedData = false;
  bool keysRead = false;
  uint8_t keyCode = 0x10;   // the key mode of [F3 k 00 E8]
  bool keyWide = false;
  bool keyUnsigned = false;
  bool skip = false;        // a special-function pass with command 0 is left out
};
struct ModeInputs {
  int family = 1;
  int item = 1;
  int dataTypeItem = 0;     // 0 "CDC", 1 "BG - CDC"
  int dataFormatItem = 0;   // 0 "Normal", 1 "8 Bits"
  bool internalMode = false;
  bool newerCore = false;
  std::array<uint8_t, 4> caps{};
  uint32_t protocolVersion = 0;
  bool selfPass = false;
  bool wideBefore = false;  // families 8 and 9 keep the width
};
DataMode ComputeDataMode(const ModeInputs& in, const CdcSettings& settings);

enum class FrameLoop {
  MicroShort13, MicroShort, BridgeMicroShort, TraceLoading, MutualSelfI2C, MutualSelfUsb, BridgeCapture78,
  Family13Usb, Family13I2C, Streamed11, Chunked11, BridgeCaptureI2C, Streamed, Chunked, RowByRow,
};
FrameLoop ChooseFrameLoop(const PANEL_INFORMATION& info, int item);
const char* FrameLoopName(FrameLoop loop);
bool SnrMenuOn(FrameLoop loop);

// What Start takes from the side panel.
struct AcquisitionChoice {
  int sensingItem = 1;
  int dataFormatItem = 0;
  int dataTypeItem = 0;
  std::string sensingText, dataFormatText = "Normal", dataTypeText = "CDC";
  OptionFunction option = OptionFunction::None;
  // Kernel classes 7 and 8: "Drive Method" and the "Detail Setting" marks.
  bool singleDrive = false;
  bool rxOvlp = false, baseLineCali = false, mmf = false;
};

// Line data (trace loading, micro short): the values per index, their running maximum and
// minimum, the second micro-short phase, and key values that follow the X channels.
struct LineData {
  Line x{}, y{}, maxX{}, maxY{}, minX{}, minY{}, secondX{}, secondY{}, keys{};
  int lengthX = 0, lengthY = 0, keyCount = 0;
  bool microShort = false;
  // The first line (trace loading, micro-short phase 9) and the second (phase 10) arrived whole
  // in their latest pass: every value of X and Y.
  bool firstWhole = false, secondWhole = false;
};
// A line answer into the line data: first index byte 5, values from byte 6, byte 3 − 2 bytes
// (at most maxBytes) of `width` bytes each; 0xE0 the X line (keys after its channels), 0xE1 the
// Y line; phase 10 the second micro-short line; trace loading (phase 0) keeps the extremes.
// Returns how many values it placed (keys included).
int PlaceLineAnswer(LineData& lines, const Report& r, int maxBytes, int width, int phase, bool first);

inline constexpr char kRecordNotRunning[] = "Recording starts once a test is running.";

class Acquisition {
 public:
  Acquisition(CdcSession& session, FrameAnalysis& analysis, const CdcSettings& settings, bool internalMode);

  // Start Test: runs frame after frame until Stop() or a failure, then the stop sequence.
  // Returns the text to show (empty when it ended by Stop or had nothing to say).
  std::string Start(const AcquisitionChoice& choice);
  // Several acquisitions in one test-mode session (a judge's tests): `enter` false skips the
  // start-up sequence and the switch into test mode (the controller is in it from the run
  // before), `leave` false skips the stop sequence at the end (the next run goes on in it; the
  // caller ends the session). A failure always ends with the stop sequence.
  void SetTestModeSession(bool enter, bool leave) {
    enterTestMode_ = enter;
    leaveTestMode_ = leave;
  }
  void Stop() { running_ = false; }
  bool Running() const { return running_; }
  // Frames taken since Start.
  int Frames() const { return frames_; }
  // The latest frame arrived whole: every node (and key) of each of its passes. A frame that lost
  // reports is still shown, as it stands, but never recorded.
  bool FrameWhole() const { return frameWhole_; }
  int FrameValues() const { return frameValues_; }
  int FrameExpected() const { return frameExpected_; }
  FrameLoop Loop() const { return loop_; }
  const AcquisitionShape& Shape() const { return shape_; }
  // Keys the frames carry in the row after the last one (shown as the key column).
  int KeysShown() const { return keysShown_; }
  // The "Option Function" choice changed during the run (statistics and record follow it).
  void SetOption(OptionFunction option) { choice_.option = option; }

  // Record: a recording starts at the next frame boundary. Returns the error text or nothing.
  std::optional<std::string> StartRecording(const std::filesystem::path& folder, const std::tm& localTime,
                                            const std::string& title);
  void StopRecording();
  bool RecordRequested() const { return recordRequested_; }
  const RecordWriter& Recorder() const { return recorder_; }

  // Once the data mode and the loop are chosen, before the first frame (a recording asked for
  // here starts with the first frame).
  std::function<void()> onStarted;
  // After every complete frame (statistics computed, record block written).
  std::function<void(int frame, const FrameStatistics&)> onFrame;
  // After every pass of a line-data loop (trace loading, micro short).
  std::function<void(int pass)> onLines;
  const LineData& Lines() const { return lines_; }
  // Node mapping for the bridge's captures (kernel classes 7 and 8): from the next frame on.
  void SetMapping(std::optional<NodeMapping> mapping) { pendingMapping_ = std::move(mapping); mappingChanged_ = true; }
  bool MappingOn() const { return mapping_.has_value(); }
  // A recording was closed by a failed file change.
  std::function<void(const std::string&)> onRecordError;

 private:
  bool RunLoop();
  bool StreamedLoop(uint8_t code, bool busyWait, int keysInFrame);
  bool ChunkedLoop(uint8_t code, int keysInFrame);
  bool MutualSelfLoop();
  bool BridgeCapture78Loop();
  bool BridgeCaptureI2CLoop();
  bool RowByRowLoop();
  bool TraceLoadingLoop();
  bool MicroShortLoop(bool family13);
  bool BridgeMicroShortLoop();
  bool CaptureReport(uint8_t code, uint8_t third);
  bool ReadLine(uint8_t code, int values, int width, int cap, int phase, bool* whole);
  int PlaceLine(const Report& r, int maxBytes, int width, int phase);
  void ApplyMappingChange();
  void TakeCapture();
  enum class Capture { Frame, Stopped, Failed };
  Capture AwaitCapture(bool sent, int ms);
  bool ReadFrame(const FrameLayout& layout, bool usb);
  bool ReadChunks(uint8_t code, int bytes);
  bool FetchKeys();
  void CountFramePart();
  bool CutByStop() const { return !running_ && !frameWhole_; }
  void FrameStart();
  bool FrameEnd();
  DataMode ModeFor(bool selfPass) const;

  CdcSession& session_;
  FrameAnalysis& analysis_;
  CdcSettings settings_;
  bool internalMode_;
  AcquisitionChoice choice_;
  AcquisitionShape shape_;
  DataMode mode_;
  FrameLoop loop_ = FrameLoop::Streamed;
  std::atomic<bool> running_{false};
  bool shapeReady_ = false;  // this run's data type and panel are set (the loop is chosen)
  bool enterTestMode_ = true, leaveTestMode_ = true;
  bool firstFrame_ = true;
  int frames_ = 0;
  bool frameWhole_ = true;
  int frameValues_ = 0, frameExpected_ = 0;
  int keysShown_ = 0;
  int64_t frameStart_ = 0;
  LineData lines_;
  std::optional<NodeMapping> mapping_, pendingMapping_;
  bool mappingChanged_ = false;
  Matrix captured_{};
  RecordWriter recorder_;
  bool recordRequested_ = false;
  bool recording_ = false;
};

}  // namespace tavrin::capview2
