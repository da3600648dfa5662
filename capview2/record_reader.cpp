/*
 * Turns the text of a recorded capacitance file into header values and, on request, single frames.
 * Open reads the bytes and hands them to FromText, which indexes the line starts and has
 * ParseHeader measure the first block's table. After that a block is found by arithmetic alone,
 * because each block is taken to have the same number of lines. Frame, FrameTime and FrameNumber
 * rely on that arithmetic and change nothing in the object. The line offsets used here must stay
 * in step with what the writer's HeaderText and AppendRecordBlock emit.
 */
#include "capview2/record_reader.h"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "platform/fs/atomic_file.h"

namespace tavrin::capview2 {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be one number that fits T: "12x", an empty field or an out-of-range
// value gives nullopt.
template <typename T>
std::optional<T> Number(std::string_view s) {
  s = Trim(s);
  // std::from_chars accepts a leading minus but not a plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  T value{};
  const char* end = s.data() + s.size();
  auto [ptr, ec] = std::from_chars(s.data(), end, value);
  if (s.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

std::optional<std::string_view> Word(const std::vector<std::string_view>& words, size_t i) {
  if (i >= words.size()) return std::nullopt;
  return words[i];
}

}  // namespace

// "X Channel       =16" gives X, Channel, 16, so the value is word 2; "Over 8 Bits     =1" has it
// at word 3. The words are views into the line's text and must not outlive it.
std::vector<std::string_view> SplitWords(std::string_view line) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (IsBlank(line[i]) || line[i] == '=')) ++i;
    const size_t start = i;
    while (i < line.size() && !IsBlank(line[i]) && line[i] != '=') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// "    ,X001,X002," splits into "", X001, X002 and "", and the last is dropped, which leaves
// three. Just one trailing empty field goes, and an empty line still gives one empty field, so the
// result is never empty.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  for (;;) {
    // Past what any table holds the rest of the row is not split: it cannot be a table row.
    if (fields.size() > kMaxRowFields) break;
    const size_t comma = line.find(',', pos);
    fields.push_back(Trim(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos
                                                                            : comma - pos)));
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (fields.size() > 1 && fields.back().empty()) fields.pop_back();  // the row's last comma
  return fields;
}

std::optional<RecordFile> RecordFile::Open(const std::filesystem::path& path) {
  std::string text;
  if (ReadRegularFile(path, &text, kMaxRecordBytes) != FileState::Read) return std::nullopt;
  return FromText(std::move(text));
}

std::optional<RecordFile> RecordFile::FromText(std::string text) {
  RecordFile f;
  f.text_ = std::move(text);
  // Taken after the move: a short string keeps its characters inside the object, so a pointer into
  // the old one would not be valid here.
  const char* data = f.text_.data();
  const size_t size = f.text_.size();
  f.lineStarts_.reserve(size / 64 + 16);
  size_t pos = 0;
  while (pos < size) {
    // Offsets, not pointers, so the index stays right when the RecordFile is moved.
    f.lineStarts_.push_back(pos);
    const void* nl = std::memchr(data + pos, '\n', size - pos);
    // A last line without a line end is still counted, while text that ends in a line end gets no
    // extra empty line.
    if (!nl) break;
    pos = size_t(static_cast<const char*>(nl) - data) + 1;
  }
  f.lineStarts_.shrink_to_fit();
  if (!f.ParseHeader()) return std::nullopt;
  return f;
}

// An index past the end gives an empty line, which the callers then reject as a missing word or
// field.
std::string_view RecordFile::Line(size_t index) const {
  if (index >= lineStarts_.size()) return {};
  const size_t start = lineStarts_[index];
  size_t end = index + 1 < lineStarts_.size() ? lineStarts_[index + 1] : text_.size();
  std::string_view line(text_.data() + start, end - start);
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool RecordFile::ParseHeader() {
  // Nine header lines, 17 block lines before the first table row, and one row.
  if (lineStarts_.size() < 27) return false;
  auto word = [&](size_t line, size_t index) { return Word(SplitWords(Line(line)), index); };
  auto sensing = word(2, 2), format = word(3, 2), type = word(4, 2);
  auto mcu = word(5, 2), x = word(6, 2), y = word(7, 2), over8 = word(8, 3), f0 = word(10, 1);
  if (!sensing || !format || !type || !mcu || !x || !y || !over8 || !f0) return false;
  sensing_ = *sensing;
  dataFormat_ = *format;
  dataType_ = *type;
  auto family = Number<int>(*mcu), panelX = Number<int>(*x), panelY = Number<int>(*y);
  auto wide = Number<int>(*over8), first = Number<int>(*f0);
  if (!family || !panelX || !panelY || !wide || !first) return false;
  if (*panelX < 1 || *panelX > kMaxChannels || *panelY < 1 || *panelY > kMaxChannels) return false;
  family_ = *family;
  panelX_ = *panelX;
  panelY_ = *panelY;
  wide_ = *wide != 0;
  firstFrame_ = *first;
  self_ = IsSelfLayoutText(sensing_);

  // The first block's table gives the size every block has.
  const auto head = SplitFields(Line(25));
  // The row of column names starts with a blank label; anything else there means the lines are not
  // where a record has them.
  if (head.empty() || !head[0].empty()) return false;
  columns_ = int(head.size()) - 1;
  if (columns_ < 1 || columns_ > kMatrixSide - 2) return false;
  rows_ = 0;
  // Counting stops at the self row, which starts with a comma once trimmed, or at the rule line of
  // the next block.
  for (size_t i = 26; i < lineStarts_.size(); ++i) {
    const std::string_view l = Trim(Line(i));
    if (l.empty() || l.front() != 'Y') break;
    ++rows_;
  }
  if (rows_ < 1 || rows_ > kMatrixSide - 2) return false;
  if (lineStarts_.size() < 9) return false;
  // Division drops an unfinished last block: with 2 rows and no self row a block has 19 lines, so
  // 71 lines give (71 - 9) / 19 = 3 frames.
  frameCount_ = int((lineStarts_.size() - 9) / size_t(BlockLines()));
  // Recordings number their frames from 1.
  if (firstFrame_ < 1 || int64_t(firstFrame_) + frameCount_ - 1 > INT32_MAX) return false;
  return frameCount_ >= 1;
}

std::optional<int32_t> RecordFile::FrameTime(int k) const {
  if (k < 1 || k > frameCount_) return std::nullopt;
  auto w = Word(SplitWords(Line(FirstRowLine(k) - 10)), 1);
  return w ? Number<int32_t>(*w) : std::nullopt;
}

std::optional<int> RecordFile::FrameNumber(int k) const {
  if (k < 1 || k > frameCount_) return std::nullopt;
  auto w = Word(SplitWords(Line(FirstRowLine(k) - 16)), 1);
  return w ? Number<int>(*w) : std::nullopt;
}

// All or nothing: one missing or malformed value anywhere in the block gives nullopt, never a
// partly filled frame.
std::optional<RecordFrame> RecordFile::Frame(int k) const {
  if (k < 1 || k > frameCount_) return std::nullopt;
  const size_t q = FirstRowLine(k);
  RecordFrame fr;
  auto intAt = [&](size_t line) -> std::optional<int32_t> {
    auto w = Word(SplitWords(Line(line)), 1);
    return w ? Number<int32_t>(*w) : std::nullopt;
  };
  auto realAt = [&](size_t line) -> std::optional<double> {
    auto w = Word(SplitWords(Line(line)), 1);
    return w ? Number<double>(*w) : std::nullopt;
  };
  auto no = intAt(q - 16), mx = intAt(q - 15), mn = intAt(q - 14);
  auto avg = realAt(q - 13), sd = realAt(q - 12), un = realAt(q - 11);
  auto time = intAt(q - 10);
  if (!no || !mx || !mn || !avg || !sd || !un || !time) return std::nullopt;
  fr.no = *no;
  fr.max = *mx;
  fr.min = *mn;
  fr.average = *avg;
  fr.standardDeviation = *sd;
  fr.uniformity = *un;
  fr.time = *time;
  for (int i = 0; i < 6; ++i) {
    auto v = intAt(q - 9 + size_t(i));
    if (!v) return std::nullopt;
    fr.progression[size_t(i)] = *v;
  }
  fr.columns = columns_;
  fr.rows = rows_;
  fr.nodes.resize(size_t(columns_) * size_t(rows_));
  if (self_) {
    fr.selfX.resize(size_t(columns_));
    fr.selfY.resize(size_t(rows_));
  }
  // The row label, the columns and, in the self layout, the row's self value: 3 columns with self
  // need 5 fields. Further fields are ignored.
  const size_t needed = size_t(columns_) + 1 + (self_ ? 1 : 0);
  for (int y = 1; y <= rows_; ++y) {
    const auto fields = SplitFields(Line(q + size_t(y) - 1));
    if (fields.size() < needed) return std::nullopt;
    for (int x = 1; x <= columns_; ++x) {
      auto v = Number<int32_t>(fields[size_t(x)]);
      if (!v) return std::nullopt;
      fr.nodes[size_t(x - 1) + size_t(y - 1) * size_t(columns_)] = *v;
    }
    if (self_) {
      auto v = Number<int32_t>(fields[size_t(columns_) + 1]);
      if (!v) return std::nullopt;
      fr.selfY[size_t(y - 1)] = *v;
    }
  }
  // The X self values follow the last Y row on a line of their own, which BlockLines counts too.
  if (self_) {
    const auto fields = SplitFields(Line(q + size_t(rows_)));
    if (fields.size() < size_t(columns_) + 1) return std::nullopt;
    for (int x = 1; x <= columns_; ++x) {
      auto v = Number<int32_t>(fields[size_t(x)]);
      if (!v) return std::nullopt;
      fr.selfX[size_t(x - 1)] = *v;
    }
  }
  return fr;
}

AcquisitionShape RecordFile::Shape(bool anyNegative) const {
  AcquisitionShape s;
  s.family = family_;
  s.sensingItem = 2;
  // Both lists are searched to the end, so a later match replaces an earlier one; without a match
  // the item stays 2.
  for (int kernel : {0, 6}) {
    const auto items = SensingItems(family_, kernel, false, 0x40);
    for (size_t i = 0; i < items.size(); ++i)
      if (RecordText(items[i]) == sensing_) s.sensingItem = int(i);
  }
  // Family 11's item 2 reads differently in internal mode.
  if (family_ == 11 && sensing_ == "All_Node") s.sensingItem = 2;
  s.dataFormatItem = dataFormat_ == "Normal" ? 0 : 1;
  s.dataTypeItem = dataType_ == "CDC" ? 0 : 1;
  s.wide = wide_;
  s.signedData = anyNegative;
  s.selfPass = self_;
  // The table can be one larger than the channel count for family 1, and that extra column or row
  // is taken off again: 17 columns with item 1 give x = 16.
  s.x = columns_ - ((family_ == 1 && s.sensingItem == 1 && columns_ > 1) ? 1 : 0);
  s.y = rows_ - ((family_ == 1 && s.sensingItem >= 2 && rows_ > 1) ? 1 : 0);
  return s;
}

}  // namespace tavrin::capview2
