/*
 * Splits an INI text into classified lines, answers lookups from them and joins them again on
 * output. Parse fills the line list, and every later lookup or edit walks that list, with no index
 * beside it to keep in step. Each line holds its original text and ending next to the parsed name
 * and value; output uses the text and ending alone, so a changed line must be classified anew
 * rather than have its value altered.
 */
#include "platform/ini/ini_document.h"

#include <cctype>

namespace tavrin {

namespace {
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}
}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // The casts matter: tolower is undefined for a negative char, which a byte from 0x80 up may
    // be.
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

IniDocument::Line IniDocument::Classify(std::string text) {
  Line line;
  std::string_view t = Trim(text);
  if (!t.empty() && t.front() == '[') {
    // Text after the bracket is ignored for the name, so "[ Main ] ; note" is section "Main".
    // Without a closing bracket the line stays Other, even if it contains an equals sign.
    size_t close = t.find(']');
    if (close != std::string_view::npos) {
      line.kind = Line::Section;
      line.name = std::string(Trim(t.substr(1, close - 1)));
    }
  } else if (!t.empty() && t.front() != ';' && t.front() != '#') {
    size_t eq = t.find('=');
    if (eq != std::string_view::npos) {
      line.kind = Line::Key;
      line.name = std::string(Trim(t.substr(0, eq)));
      std::string_view v = Trim(t.substr(eq + 1));
      // The length check keeps a lone quote from matching itself as both ends. One outer pair is
      // removed: "a b" in quotes gives a b, with any blanks inside the quotes kept.
      if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        v = v.substr(1, v.size() - 2);
      }
      line.value = std::string(v);
    }
  }
  // Moved last, because t and v are views into text; name and value have been copied out by now.
  line.text = std::move(text);
  return line;
}

IniDocument IniDocument::Parse(std::string_view text) {
  IniDocument doc;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    doc.bom_ = true;
    text.remove_prefix(3);
  }
  // Lines end with LF, CR LF or a lone CR; new lines take the file's first kind of ending.
  bool eolSeen = false;
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t brk = text.find_first_of("\r\n", pos);
    const size_t end = brk == std::string_view::npos ? text.size() : brk;
    std::string eol;
    if (brk != std::string_view::npos) {
      // In "a\r\nb" the break is at 1, the ending is two characters long and the next line starts
      // at 3. A last line without a break keeps an empty ending, and a final break adds no extra
      // empty line.
      eol = text[brk] == '\r' && brk + 1 < text.size() && text[brk + 1] == '\n'
                ? "\r\n"
                : std::string(1, text[brk]);
      if (!eolSeen) doc.eol_ = eol;
      eolSeen = true;
    }
    doc.lines_.push_back(Classify(std::string(text.substr(pos, end - pos))));
    doc.lines_.back().eol = eol;
    pos = end + eol.size();
  }
  return doc;
}

std::string IniDocument::Serialize() const {
  std::string out = bom_ ? "\xEF\xBB\xBF" : "";
  for (const Line& l : lines_) out += l.text + l.eol;
  return out;
}

IniDocument::Line IniDocument::NewLine(std::string text) const {
  Line l = Classify(std::move(text));
  l.eol = eol_;
  return l;
}

std::optional<std::pair<size_t, size_t>> IniDocument::Find(std::string_view section) const {
  for (size_t i = 0; i < lines_.size(); ++i) {
    if (lines_[i].kind == Line::Section && EqualsNoCase(lines_[i].name, section)) {
      // The range runs to the next header of whatever name and is empty if that follows at once. A
      // second section of the same name is not looked at.
      size_t end = i + 1;
      while (end < lines_.size() && lines_[end].kind != Line::Section) ++end;
      return std::make_pair(i + 1, end);
    }
  }
  return std::nullopt;
}

std::optional<std::string> IniDocument::Get(std::string_view section, std::string_view key) const {
  auto range = Find(section);
  if (!range) return std::nullopt;
  for (size_t i = range->first; i < range->second; ++i) {
    if (lines_[i].kind == Line::Key && EqualsNoCase(lines_[i].name, key)) return lines_[i].value;
  }
  return std::nullopt;
}

namespace {
// A value is one line: what follows a line break is dropped, as a single-line edit drops it,
// so no value can add keys or sections to the file.
std::string_view FirstLine(std::string_view s) { return s.substr(0, s.find_first_of("\r\n")); }
}  // namespace

void IniDocument::Set(std::string_view section, std::string_view key, std::string_view value) {
  // Names are cut at a line break as well, since they too end up in the file's text.
  section = FirstLine(section);
  key = FirstLine(key);
  std::string text = std::string(key) + "=" + std::string(FirstLine(value));
  auto range = Find(section);
  // Appending after a last line that had no line end gives it one.
  auto endLastLine = [this] {
    if (!lines_.empty() && lines_.back().eol.empty()) lines_.back().eol = eol_;
  };
  if (!range) {
    endLastLine();
    // A blank line sets the new section apart unless one is already there: "a=1" without an ending
    // becomes "a=1", an empty line, "[S]" and "k=v", each ended with eol_.
    if (!lines_.empty() && !Trim(lines_.back().text).empty()) lines_.push_back(NewLine(""));
    lines_.push_back(NewLine("[" + std::string(section) + "]"));
    lines_.push_back(NewLine(std::move(text)));
    return;
  }
  size_t lastKey = range->first;  // insert after the section's last non-blank line
  for (size_t i = range->first; i < range->second; ++i) {
    if (lines_[i].kind == Line::Key && EqualsNoCase(lines_[i].name, key)) {
      // Classify returns a line without an ending, so the old one is carried over; a last line
      // that had none still has none.
      std::string eol = lines_[i].eol;
      lines_[i] = Classify(std::move(text));
      lines_[i].eol = eol;
      return;
    }
    // With the header at 0, a key at 1, a blank at 2 and the next header at 3, this gives 2, so
    // the new key goes before the blank line.
    if (!Trim(lines_[i].text).empty()) lastKey = i + 1;
  }
  if (lastKey == lines_.size()) endLastLine();
  lines_.insert(lines_.begin() + long(lastKey), NewLine(std::move(text)));
}

// Both remove every copy: with the first match winning, a copy left behind would come back as
// the value.
bool IniDocument::DeleteKey(std::string_view section, std::string_view key) {
  // The flag follows the headers as the lines are visited in file order, so all sections of this
  // name are covered. It is captured by reference, so its state holds even if the predicate is
  // copied.
  bool inSection = false;
  const size_t before = lines_.size();
  std::erase_if(lines_, [&](const Line& l) {
    if (l.kind == Line::Section) inSection = EqualsNoCase(l.name, section);
    return inSection && l.kind == Line::Key && EqualsNoCase(l.name, key);
  });
  return lines_.size() != before;
}

bool IniDocument::EraseSection(std::string_view section) {
  bool inSection = false;
  const size_t before = lines_.size();
  std::erase_if(lines_, [&](const Line& l) {
    if (l.kind == Line::Section) inSection = EqualsNoCase(l.name, section);
    // The header sets the flag before this test and so goes too, along with the section's comments
    // and blank lines up to the next other header.
    return inSection;
  });
  return lines_.size() != before;
}

bool IniDocument::HasSection(std::string_view section) const { return Find(section).has_value(); }

std::vector<std::string> IniDocument::Sections() const {
  std::vector<std::string> out;
  for (auto& l : lines_) {
    // Names come in file order and as spelled there; a name with two headers is listed twice.
    if (l.kind == Line::Section) out.push_back(l.name);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> IniDocument::Keys(std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> out;
  auto range = Find(section);
  if (!range) return out;
  // Repeated keys are all listed, though Get returns the first of them; a missing section and one
  // without keys both give an empty list.
  for (size_t i = range->first; i < range->second; ++i) {
    if (lines_[i].kind == Line::Key) out.emplace_back(lines_[i].name, lines_[i].value);
  }
  return out;
}

}  // namespace tavrin
