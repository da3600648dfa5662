#pragma once
// What is being acquired: the controller family, the chosen data type with its format and
// width, and the node area it covers. The analysis, the recorder and the reader all work from
// this one description.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::capview2 {

// Matrices are indexed [x][y] from 1; the key row is y = Y + 1 and a family-1 frame has one
// more column or row, so 130 leaves room for all of them at the largest panel.
inline constexpr int kMatrixSide = 130;
inline constexpr int kMaxChannels = 127;

// The "Sensing Method" items of a family (after connecting, or without a device for play mode
// with family 0). `kernelClass` 6 keeps the default items for families 8 and 9; `internalMode`
// changes one text of family 11; `capabilityB` is family 13's capability byte B.
std::vector<std::string> SensingItems(int family, int kernelClass = 0, bool internalMode = false,
                                      int capabilityB = 0);

// "Data Format" and "Data Type" item texts before any family-specific change.
inline constexpr const char* kDataFormatItems[] = {"Normal", "8 Bits"};
inline constexpr const char* kDataTypeItems[] = {"CDC", "BG - CDC"};

// Record header text of an item: every blank becomes "_".
std::string RecordText(std::string_view itemText);

// The data types whose frames carry self lines (a mutual pass and a self pass).
bool IsSelfLayoutText(std::string_view recordText);

struct AcquisitionShape {
  int family = 1;          // 1..13
  int sensingItem = 1;     // "Sensing Method" index
  int dataFormatItem = 0;  // "Data Format" index (0 "Normal")
  int dataTypeItem = 0;    // "Data Type" index (0 "CDC")
  bool wide = false;       // 16-bit values
  bool signedData = false;
  bool selfPass = false;   // mutual-and-self data type
  int x = 0, y = 0;        // node area: channel counts, or the mapped counts

  // Family 1 measures one more column (item 1) or one more row (items 2 to 7).
  int AreaX() const { return x + ((family == 1 && sensingItem == 1) ? 1 : 0); }
  int AreaY() const { return y + ((family == 1 && sensingItem >= 2) ? 1 : 0); }
  bool AllNode() const { return sensingItem >= 1 && sensingItem <= 7; }
  bool Family13Range() const { return family == 13 && sensingItem >= 3 && sensingItem <= 7; }
};

}  // namespace tavrin::capview2

namespace tavrin::capview2 {
// The main window's caption: "Tavrin C-TP Utility : CDC v 1. 2. 3. 4".
std::string CapViewCaption(int major, int minor, int release, int build);
}  // namespace tavrin::capview2
