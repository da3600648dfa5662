#pragma once
// Reading a record file back: the whole file is held once (its bytes and an index of its
// lines); the header is read at open, a frame's block is parsed when it is asked for.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capview2/data_types.h"

namespace tavrin::capview2 {

inline constexpr char kFileFormatError[] = "File Format Error!";
// A record file is cut every 1000 frames, so even at the largest panel it stays far below this;
// a larger file is refused (kFileFormatError) without being read.
inline constexpr size_t kMaxRecordBytes = size_t(768) << 20;
// The most fields a row of any record table has (the row label, the columns, the self value, and
// the trailing comma's empty field); a longer row is split no further.
inline constexpr size_t kMaxRowFields = size_t(kMatrixSide) + 2;

struct RecordFrame {
  int no = 0;
  int32_t max = 0, min = 0;
  double average = 0, standardDeviation = 0, uniformity = 0;
  int32_t time = 0;  // Time(Frame), milliseconds
  std::array<int32_t, 6> progression{};  // AN max, min; SC_X max, min; SC_Y max, min
  int columns = 0, rows = 0;
  std::vector<int32_t> nodes;  // node (x, y) from 1 at (x − 1) + (y − 1)·columns
  std::vector<int32_t> selfX, selfY;  // index 0 is the first channel (self layout only)
  int32_t Node(int x, int y) const { return nodes[size_t(x - 1) + size_t(y - 1) * size_t(columns)]; }
};

class RecordFile {
 public:
  // nullopt (show kFileFormatError) when the file cannot be read or its header is not a
  // record's.
  static std::optional<RecordFile> Open(const std::filesystem::path& path);
  static std::optional<RecordFile> FromText(std::string text);

  // Header
  const std::string& SensingText() const { return sensing_; }
  const std::string& DataFormatText() const { return dataFormat_; }
  const std::string& DataTypeText() const { return dataType_; }
  int Family() const { return family_; }
  int PanelX() const { return panelX_; }
  int PanelY() const { return panelY_; }
  bool Wide() const { return wide_; }
  bool SelfLayout() const { return self_; }
  int FirstFrame() const { return firstFrame_; }  // F0
  int FrameCount() const { return frameCount_; }  // N
  // The table's own size: the panel, one more column or row for family 1, or the mapped size.
  int Columns() const { return columns_; }
  int Rows() const { return rows_; }
  size_t LineCount() const { return lineStarts_.size(); }
  size_t Bytes() const { return text_.size(); }
  // What the open file holds in memory: its bytes and the line index.
  size_t MemoryBytes() const {
    return text_.capacity() + lineStarts_.capacity() * sizeof(size_t) + sizeof(RecordFile);
  }

  // Frame k (1..N); nullopt when its block does not parse (kFileFormatError).
  std::optional<RecordFrame> Frame(int k) const;
  std::optional<int32_t> FrameTime(int k) const;
  std::optional<int> FrameNumber(int k) const;  // the block's "No"

  // The shape a live acquisition of this record had. Family 13 items 3 to 7 count as signed
  // when `anyNegative` (the record does not say).
  AcquisitionShape Shape(bool anyNegative = false) const;

 private:
  RecordFile() = default;
  std::string_view Line(size_t index) const;
  bool ParseHeader();
  int BlockLines() const { return 17 + rows_ + (self_ ? 1 : 0); }
  size_t FirstRowLine(int k) const { return size_t(k - 1) * size_t(BlockLines()) + 26; }

  std::string text_;
  std::vector<size_t> lineStarts_;
  std::string sensing_, dataFormat_, dataType_;
  int family_ = 0, panelX_ = 0, panelY_ = 0;
  bool wide_ = false, self_ = false;
  int firstFrame_ = 0, frameCount_ = 0, columns_ = 0, rows_ = 0;
};

// Splitting as the reader does: header and block lines at "=" and blanks (empty words
// dropped), table rows at commas (blanks around a field dropped).
std::vector<std::string_view> SplitWords(std::string_view line);
// A row's comma-separated fields, trimmed; at most kMaxRowFields + 1 of them.
std::vector<std::string_view> SplitFields(std::string_view line);

}  // namespace tavrin::capview2
