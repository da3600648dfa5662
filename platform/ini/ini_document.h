#pragma once
// An INI text kept line for line, with the lookup and edit rules of the Windows
// private-profile functions: section and key names compare without regard to case, the first
// match wins, an edit touches only the line it changes, and every other line (comments,
// hand-written keys, odd spacing, other programs' sections) survives byte for byte.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin {

class IniDocument {
 public:
  static IniDocument Parse(std::string_view text);
  std::string Serialize() const;

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  void Set(std::string_view section, std::string_view key, std::string_view value);
  bool DeleteKey(std::string_view section, std::string_view key);
  bool EraseSection(std::string_view section);

  bool HasSection(std::string_view section) const;
  std::vector<std::string> Sections() const;
  std::vector<std::pair<std::string, std::string>> Keys(std::string_view section) const;

 private:
  struct Line {
    std::string text;  // without its line ending
    enum Kind { Other, Section, Key } kind = Other;
    std::string name;   // section name or key name (trimmed)
    std::string value;  // key value (trimmed, outer quotes removed)
    std::string eol;    // this line's own ending: "\r\n", "\n" or none (last line)
  };
  Line NewLine(std::string text) const;
  static Line Classify(std::string text);
  // [begin, end) of the section's lines after its header; nullopt if absent.
  std::optional<std::pair<size_t, size_t>> Find(std::string_view section) const;

  std::vector<Line> lines_;
  std::string eol_ = "\n";  // for new lines: CR LF when the file already uses it
  bool bom_ = false;
};

bool EqualsNoCase(std::string_view a, std::string_view b);

}  // namespace tavrin
