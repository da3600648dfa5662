#pragma once
// Recording frames to comma-separated text: a header naming the data type and the panel, then
// one block per frame with its statistics and node table, cut into files of 1000 frames
// (base.csv, base.1.csv, base.2.csv, …). Lines end in CR LF on every system.

#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "capview2/analysis.h"
#include "capview2/data_types.h"

namespace tavrin::capview2 {

inline constexpr char kCanNotSaveFile[] = "Can Not Save File!";
inline constexpr char kCanNotAccessFile[] = "Can Not Access File!";
inline constexpr int kFramesPerFile = 1000;

struct RecordHeader {
  std::string title;          // the main window caption
  std::string sensingText;    // item texts as the radio groups show them
  std::string dataFormatText;
  std::string dataTypeText;
  int family = 1;
  int panelX = 0, panelY = 0; // the panel's channel counts
  bool wide = false;
};

// "yyyy_mm_dd_hh_nn_ss"
std::string RecordBaseName(const std::tm& localTime);

class RecordWriter {
 public:
  RecordWriter() = default;
  ~RecordWriter();
  RecordWriter(const RecordWriter&) = delete;
  RecordWriter& operator=(const RecordWriter&) = delete;

  // Creates the folder, picks a base name that no earlier recording uses (the time of the
  // click, then "_2", "_3", …), opens base.csv and writes its header. Returns the error text
  // to show, or nothing.
  std::optional<std::string> Start(const std::filesystem::path& folder, const std::tm& localTime,
                                   const RecordHeader& header);
  bool Active() const { return fd_ >= 0; }

  // One frame block (the quantity chosen by the option function); then, after every 1000th
  // frame, the next file. A failed write or file change closes the recording, keeps what was
  // written whole, and returns kCanNotAccessFile.
  std::optional<std::string> WriteRecordFrame(const FrameAnalysis& analysis,
                                        const FrameStatistics& statistics, OptionFunction option);
  void Stop();

  int FrameNumber() const { return frameNumber_; }  // of the next block
  const std::filesystem::path& Base() const { return base_; }
  const std::vector<std::filesystem::path>& Files() const { return files_; }

 private:
  bool Open(const std::filesystem::path& path, bool exclusive);
  bool WriteAll(const std::string& text);
  std::string HeaderText() const;

  RecordHeader header_;
  std::filesystem::path base_;
  std::vector<std::filesystem::path> files_;
  int fd_ = -1;
  int frameNumber_ = 1;
  std::string block_;
};

// The block text alone (for tests and benchmarks): n is the record frame number.
void AppendRecordBlock(std::string* out, int n, const FrameAnalysis& analysis,
                       const FrameStatistics& statistics, OptionFunction option);

}  // namespace tavrin::capview2
