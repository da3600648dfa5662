/*
 * Builds the sensing-method list for a controller family and the record texts derived from it. An
 * item's position is the index that AcquisitionShape::sensingItem holds, so the order matters as
 * much as the wording. IsSelfLayoutText compares against the underscore form, so an item goes
 * through RecordText first.
 */
#include "capview2/data_types.h"

#include <algorithm>

namespace tavrin::capview2 {

std::vector<std::string> SensingItems(int family, int kernelClass, bool internalMode,
                                      int capabilityB) {
  // Family 0, and families 8 and 9 with kernel class 6, keep just these three; the other cases
  // append to the list or replace it.
  std::vector<std::string> items = {"Trace Loading", "All Node: X Driven", "All Node: Y Driven"};
  switch (family) {
    case 2: case 3: case 4: case 5: case 6: case 7:
      items.push_back("Pure Raw Data");
      break;
    case 8: case 9:
      if (kernelClass != 6) items = {"Micro Short", "Open Test", "All Node Data"};
      break;
    case 10:
      items = {"Micro Short", "ALL Node (Mutual Cap)", "ALL Node (Mutual & Self)", "Delta"};
      break;
    case 11:
      items = {"Micro Short", "Open Test", internalMode ? "All Node" : "All Node BG - CDC",
               "BG Data", "16 Bit CDC", "ALL Node (Mutual & Self)"};
      break;
    case 13:
      items = {"Micro Short", "Open", "All Node", "Raw", "BG", "BG-Raw"};
      // Bit 6 adds the two items at the end, so indexes 0 to 5 mean the same with or without it.
      if (capabilityB & 0x40) {
        items.push_back("BK P edge DAC");
        items.push_back("BK N edge DAC");
      }
      break;
    case 0:
      break;
    default:
      items.push_back("Pure Raw Data");
      break;
  }
  return items;
}

std::string RecordText(std::string_view itemText) {
  std::string s(itemText);
  std::replace(s.begin(), s.end(), ' ', '_');
  return s;
}

bool IsSelfLayoutText(std::string_view t) {
  return t == "ALL_Node_(Mutual_&_Self)" || t == "Raw" || t == "BG" || t == "BG-Raw" ||
         t == "BK_P_edge_DAC" || t == "BK_N_edge_DAC";
}

}  // namespace tavrin::capview2

namespace tavrin::capview2 {
std::string CapViewCaption(int major, int minor, int release, int build) {
  return "Tavrin C-TP Utility : CDC v " + std::to_string(major) + ". " + std::to_string(minor) +
         ". " + std::to_string(release) + ". " + std::to_string(build);
}
}  // namespace tavrin::capview2
