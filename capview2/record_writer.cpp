/*
 * Writes frames as text blocks into a series of CSV files that the record reader can open again.
 * Start creates the first file with its header, WriteRecordFrame appends one block per call and
 * moves on to a new file at each multiple of kFramesPerFile, and Stop closes the current one.
 * AppendRecordBlock fixes the layout of a block, whose line count and order the reader depends on.
 * The frame number runs on across the files of one recording. A failed write ends the recording.
 */
#include "capview2/record_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tavrin::capview2 {

namespace {

constexpr char kRule[] =
    "===================================================================";  // 67

// snprintf returns the length it needed, which can exceed the buffer, or a negative value on
// error; the clamp appends at most 127 characters and nothing on error.
void Printf(std::string* out, const char* format, auto... args) {
  char buffer[128];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  out->append(buffer, size_t(std::max(0, std::min(n, int(sizeof buffer) - 1))));
}

// "%4d,"
void Cell(std::string* out, int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  (void)ec;
  const size_t len = size_t(end - digits);
  // Pads to four characters but never cuts: 7 becomes "   7," and 12345 stays "12345,".
  if (len < 4) out->append(4 - len, ' ');
  out->append(digits, len);
  out->push_back(',');
}

// With current 90, maximum 120, minimum 80 and reference 100, Delta gives 40 and Signal gives 10.
// Signal is reference minus current, so a reading above its reference comes out negative.
int64_t Quantity(OptionFunction option, int64_t current, int64_t maximum, int64_t minimum,
                 int64_t reference) {
  switch (option) {
    case OptionFunction::Max: return maximum;
    case OptionFunction::Min: return minimum;
    case OptionFunction::Delta: return std::llabs(maximum - minimum);
    case OptionFunction::Signal: return reference - current;
    case OptionFunction::None: break;
  }
  return current;
}

}  // namespace

std::string RecordBaseName(const std::tm& t) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d_%02d_%02d_%02d_%02d_%02d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return buffer;
}

// Emits 17 lines before the first table row: the rule, 13 values, a blank line, the title and the
// column names. One line per row follows, and one more with a self pass. Adding or removing a line
// here breaks the reader's BlockLines and its offsets.
void AppendRecordBlock(std::string* out, int n, const FrameAnalysis& analysis,
                       const FrameStatistics& s, OptionFunction option) {
  const FrameStore& f = analysis.Store();
  const AcquisitionShape& shape = analysis.Shape();
  const auto& e = analysis.Extremes();
  out->append(kRule).append("\r\n");
  Printf(out, "No                    = %d\r\n", n);
  Printf(out, "Max                   = %d\r\n", int(s.maximum));
  Printf(out, "Min                   = %d\r\n", int(s.minimum));
  Printf(out, "Average               = %.1f\r\n", s.average);
  Printf(out, "StdDev                = %.1f\r\n", s.standardDeviation);
  Printf(out, "Uniformity            = %.1f\r\n", s.uniformity);
  // The first frame of a recording has no frame before it to measure from. Since n is not reset
  // for later files, their first blocks do carry a time.
  Printf(out, "Time(Frame)           = %d\r\n", n == 1 ? 0 : f.FrameTime);
  Printf(out, "AN_Progression_Max    = %d\r\n", e[0].max);
  Printf(out, "AN_Progression_Min    = %d\r\n", e[0].min);
  Printf(out, "SC_X_Progression_Max  = %d\r\n", e[6].max);
  Printf(out, "SC_X_Progression_Min  = %d\r\n", e[6].min);
  Printf(out, "SC_Y_Progression_Max  = %d\r\n", e[12].max);
  Printf(out, "SC_Y_Progression_Min  = %d\r\n", e[12].min);
  out->append("\r\nDriven Data\r\n");

  auto node = [&](int x, int y) {
    return Quantity(option, At(f.NodeFrame, x, y), At(f.MaxFrame, x, y), At(f.MinFrame, x, y),
                    At(f.RefFrame, x, y));
  };
  const int columns = shape.sensingItem == 1 ? shape.AreaX() : shape.x;
  const int rows = shape.sensingItem == 1 ? shape.y : shape.AreaY();
  out->append("    ,");
  for (int x = 1; x <= columns; ++x) Printf(out, "X%03d,", x);
  out->append("\r\n");
  for (int y = 1; y <= rows; ++y) {
    Printf(out, "Y%03d,", y);
    for (int x = 1; x <= columns; ++x) Cell(out, node(x, y));
    if (shape.selfPass)
      Cell(out, Quantity(option, f.SelfLineY[y], f.selfMaxY[y], f.selfMinY[y], f.selfRefY[y]));
    out->append("\r\n");
  }
  if (shape.selfPass) {
    // The blank label keeps this line from being counted as a table row, because the reader counts
    // lines that start with Y.
    out->append("    ,");
    for (int x = 1; x <= columns; ++x)
      Cell(out, Quantity(option, f.SelfLineX[x], f.selfMaxX[x], f.selfMinX[x], f.selfRefX[x]));
    out->append("\r\n");
  }
}

RecordWriter::~RecordWriter() { Stop(); }

// Nine lines, which the reader finds by position, so the title must not contain a line break. The
// reader takes a single word as each value, so a blank inside one would cut it short.
std::string RecordWriter::HeaderText() const {
  std::string h;
  h.append(header_.title).append("\r\n").append(kRule).append("\r\n");
  h.append("Sensing Method  =").append(RecordText(header_.sensingText)).append("\r\n");
  h.append("Data Format     =").append(RecordText(header_.dataFormatText)).append("\r\n");
  h.append("CDC Type        =").append(RecordText(header_.dataTypeText)).append("\r\n");
  Printf(&h, "MCU Type        =%d\r\n", header_.family);
  Printf(&h, "X Channel       =%d\r\n", header_.panelX);
  Printf(&h, "Y Channel       =%d\r\n", header_.panelY);
  Printf(&h, "Over 8 Bits     =%d\r\n", header_.wide ? 1 : 0);
  return h;
}

// O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link. When the
// header cannot be written, the file is closed but stays on disk and in files_.
bool RecordWriter::Open(const std::filesystem::path& path, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  fd_ = ::open(path.c_str(), flags, 0666);
  if (fd_ < 0) return false;
  files_.push_back(path);
  if (!WriteAll(HeaderText())) {
    Stop();
    return false;
  }
  return true;
}

// Truncating does not move the file position back, so after a false result nothing more may be
// written to this descriptor; both callers call Stop.
bool RecordWriter::WriteAll(const std::string& text) {
  const off_t before = ::lseek(fd_, 0, SEEK_CUR);
  size_t done = 0;
  while (done < text.size()) {
    // write may take just part of the text, so the loop goes on from what was accepted.
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Leave the file ending with the last whole block, not half of this one.
      // (When even that fails, the reader still counts whole blocks only.)
      if (before >= 0 && ::ftruncate(fd_, before) != 0) errno = EIO;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

std::optional<std::string> RecordWriter::Start(const std::filesystem::path& folder,
                                               const std::tm& localTime,
                                               const RecordHeader& header) {
  // Closes a recording still in progress before its file list and frame number are reset.
  Stop();
  header_ = header;
  files_.clear();
  frameNumber_ = 1;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The folder's presence decides, not the error code of the creation.
  if (!std::filesystem::is_directory(folder, ec)) return std::string(kCanNotSaveFile);
  const std::string stamp = RecordBaseName(localTime);
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    // A second recording within the same second gets the stamp with "_2" added, the next one "_3".
    const std::string name = attempt == 1 ? stamp : stamp + "_" + std::to_string(attempt);
    base_ = folder / name;
    std::filesystem::path first = base_;
    first += ".csv";
    if (Open(first, true)) return std::nullopt;
    // Only a name already taken is worth another try; a missing permission or a full disk would
    // fail for each name. errno must be read before any other call can change it.
    if (errno != EEXIST) break;
  }
  base_.clear();
  return std::string(kCanNotSaveFile);
}

std::optional<std::string> RecordWriter::WriteRecordFrame(const FrameAnalysis& analysis,
                                                    const FrameStatistics& statistics,
                                                    OptionFunction option) {
  // Without an open file the frame is dropped and no error is returned, so a failure is reported
  // once and later calls are quiet.
  if (!Active()) return std::nullopt;
  block_.clear();
  AppendRecordBlock(&block_, frameNumber_, analysis, statistics, option);
  if (!WriteAll(block_)) {
    Stop();
    return std::string(kCanNotAccessFile);
  }
  // Advanced after a successful write only, so the numbers in the files have no gaps.
  ++frameNumber_;
  // With 1000 frames per file, writing frame 1000 makes the number 1001; 1001 / 1000 = 1 names the
  // next file ".1.csv", and its first block is number 1001. That file is opened at once and holds
  // just its header until the next frame.
  if ((frameNumber_ - 1) % kFramesPerFile == 0) {
    Stop();
    std::filesystem::path next = base_;
    next += "." + std::to_string(frameNumber_ / kFramesPerFile) + ".csv";
    // Created exclusively, as the first file is: a file of that name is never overwritten.
    if (!Open(next, true)) return std::string(kCanNotAccessFile);
  }
  return std::nullopt;
}

// May be called repeatedly: resetting fd_ keeps a second call from closing a descriptor number the
// system has since given to something else. The file list is kept.
void RecordWriter::Stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace tavrin::capview2
