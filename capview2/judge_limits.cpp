/*
 * Turns a limits file into a JudgeLimits in two passes. The first splits the text into lines and
 * collects the key texts by section with their line numbers, refusing unknown or repeated names.
 * The second converts each section that is present, reads the CSV tables it names and checks the
 * values against one another. [panel] has to be converted before [open], because its x and y give
 * the table size and the node numbering. The first fault ends the parse, with its message in
 * *error and no limits returned.
 */
#include "capview2/judge_limits.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "platform/fs/atomic_file.h"

namespace tavrin::capview2 {

namespace {

// Bounds the limits file and, separately, each table it names.
constexpr size_t kMaxLimitsBytes = size_t(1) << 20;

// Returns a view into the caller's text, so that text must outlive the result. Dropping '\r' here
// is what makes files with CRLF line ends work, since Lines splits at '\n' alone.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Applied to section and key names, so "[Open]" and "MIN" are accepted. Values are not lowered,
// which keeps the case of table file names.
std::string Lower(std::string_view s) {
  std::string r(s);
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// A finite decimal number, nothing else on the line ("1e3", "0x10" and "12abc" are refused).
std::optional<double> Number(std::string_view s) {
  s = Trim(s);
  if (s.empty() || s.size() > 32) return std::nullopt;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '-' && c != '+' && c != '.') return std::nullopt;
  // One sign at most, in front: "+-900" and "1-2" are not numbers.
  if (s.find_first_of("+-", 1) != std::string_view::npos) return std::nullopt;
  // from_chars takes a leading minus but not a plus. A lone "+" becomes empty here and is then
  // refused by from_chars.
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check refuses text that is a number only in its first part: "1.2.3" stops after "1.2".
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// Empty lines are kept so that counting the entries gives the file's line numbers. Text ending in
// a newline yields one last empty line, which both callers skip.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at));
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return lines;
}

// "X001"/"Y017": a record file's label cell.
bool Label(std::string_view cell, char axis) {
  cell = Trim(cell);
  // A bare "X" is not a label, at least one digit has to follow. `axis` is compared with the
  // upper-cased letter, so it must be passed as a capital.
  if (cell.size() < 2 || std::toupper(static_cast<unsigned char>(cell[0])) != axis) return false;
  for (char c : cell.substr(1))
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

// A table of y rows of x values. Empty on a fault (*error says where).
std::vector<double> ReadTable(const std::filesystem::path& file, const std::string& shown, int x, int y,
                              std::string* error) {
  std::string text;
  switch (ReadRegularFile(file, &text, kMaxLimitsBytes)) {
    case FileState::Read: break;
    case FileState::Missing: *error = shown + ": no such file"; return {};
    case FileState::TooLarge: *error = shown + ": larger than 1 MiB"; return {};
    case FileState::Refused: *error = shown + ": cannot be read as a file"; return {};
  }
  // A UTF-8 byte order mark left in place would become part of the first cell, and its number
  // would be refused.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  std::vector<double> values;
  int rows = 0, lineNo = 0;
  for (std::string_view line : Lines(text)) {
    ++lineNo;
    const std::string where = shown + ":" + std::to_string(lineNo) + ": ";
    line = Trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    std::vector<std::string_view> cells;
    size_t at = 0;
    while (true) {
      const size_t comma = line.find(',', at);
      cells.push_back(Trim(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
    // One empty cell at the end is dropped: "1,2,3," holds three values. An empty cell elsewhere,
    // as in "1,,3", stays and is refused as not a number.
    if (cells.size() > 1 && cells.back().empty()) cells.pop_back();  // a trailing comma
    // The record layout's header row (X labels) and row labels (Y labels) are not values.
    if (rows == 0 && values.empty()) {
      // One cell may be something other than an X label, for the corner above the Y labels:
      // ",X001,X002,X003" has 4 cells and 3 labels, and 3 + 1 >= 4 makes it a header. This is
      // tried only until the first row of values.
      size_t labels = 0;
      for (auto c : cells) labels += Label(c, 'X');
      if (labels > 0 && labels + 1 >= cells.size()) continue;
    }
    // The Y label goes before the cells are counted, so "Y001,5,6" is a row of two values. Its
    // number is not compared with the row's position: rows count in file order.
    if (!cells.empty() && Label(cells.front(), 'Y')) cells.erase(cells.begin());
    if (++rows > y) {
      *error = where + "more than " + std::to_string(y) + " rows (the panel has " + std::to_string(y) + " Y channels)";
      return {};
    }
    if (int(cells.size()) != x) {
      *error = where + std::to_string(cells.size()) + " values; a row holds " + std::to_string(x) +
               " (one per X channel)";
      return {};
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      const auto v = Number(cells[i]);
      if (!v) {
        *error = where + "\"" + std::string(cells[i]) + "\" is not a number";
        return {};
      }
      values.push_back(*v);
    }
  }
  if (rows != y) {
    *error = shown + ": " + std::to_string(rows) + " rows; the panel has " + std::to_string(y) + " Y channels";
    return {};
  }
  // Row after row, so the node at column c and row r (from 0) is at r·x + c, the index JudgeLimits
  // documents for its tables.
  return values;
}

// A line without its trailing comment: a `;` or `#` at the start or after a space or tab starts
// one ("min = 900   ; per node"), as INI files commonly allow; one inside a word stays
// (a table named "panel#2.csv").
std::string_view WithoutComment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i)
    if ((line[i] == ';' || line[i] == '#') && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
      return Trim(line.substr(0, i));
  return line;
}

// The value stays text until its section is converted; the line is kept so that faults found then
// can still name it.
struct Entry {
  std::string value;
  int line = 0;
};

}  // namespace

// The maps are filled completely before anything is converted, so the order of sections and keys
// in the file does not matter: [open] may stand above the [panel] it depends on.
std::optional<JudgeLimits> ParseJudgeLimits(std::string_view text, const std::string& name,
                                            const std::filesystem::path& folder, std::string* error) {
  static const std::map<std::string, std::set<std::string>> kKeys = {
      {"panel", {"x", "y"}},
      {"open", {"frames", "min", "max", "min_file", "max_file", "uniformity_min", "optional"}},
      {"noise", {"frames", "max_pp", "max_stddev", "optional"}},
      {"short", {"max_delta", "optional"}},
      {"self", {"min", "max", "optional"}},
      {"keys", {"min", "max", "max_pp", "optional"}},
  };
  if (text.size() >= 3 && text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::map<std::string, std::map<std::string, Entry>> sections;
  std::map<std::string, int> sectionLine;
  std::string current;
  int lineNo = 0;
  // The line is passed in because the second pass reports on lines read long before. The helpers
  // below call this for its message and return their own false or empty result.
  auto fail = [&](int line, const std::string& what) {
    *error = name + ":" + std::to_string(line) + ": " + what;
    return std::nullopt;
  };
  for (std::string_view line : Lines(text)) {
    ++lineNo;
    line = WithoutComment(Trim(line));
    if (line.empty()) continue;
    if (line.front() == '[') {
      // This also refuses a lone "[", so the substr below never gets a negative length.
      if (line.back() != ']') return fail(lineNo, "a section header ends with ]");
      current = Lower(Trim(line.substr(1, line.size() - 2)));
      if (!kKeys.count(current))
        return fail(lineNo, "unknown section [" + current + "] (panel, open, noise, short, self, keys)");
      if (sectionLine.count(current))
        return fail(lineNo, "[" + current + "] again (line " + std::to_string(sectionLine[current]) + ")");
      sectionLine[current] = lineNo;
      // Creates the entry even if no key follows. An empty [short] is then reported as setting no
      // limit instead of passing unnoticed.
      sections[current];
      continue;
    }
    // The first "=" splits the line; later ones belong to the value.
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return fail(lineNo, "not a section, a key = value or a comment");
    if (current.empty()) return fail(lineNo, "a key before any section");
    const std::string key = Lower(Trim(line.substr(0, eq)));
    const auto& known = kKeys.at(current);
    if (!known.count(key)) {
      std::string list;
      for (const auto& k : known) list += (list.empty() ? "" : ", ") + k;
      return fail(lineNo, "unknown key \"" + key + "\" in [" + current + "] (" + list + ")");
    }
    auto& keys = sections[current];
    if (keys.count(key)) return fail(lineNo, "\"" + key + "\" again (line " + std::to_string(keys[key].line) + ")");
    keys[key] = {std::string(Trim(line.substr(eq + 1))), lineNo};
  }

  JudgeLimits limits;
  std::optional<JudgeLimits> none;
  // A number of a key; `present` false when the key is absent.
  auto number = [&](const std::string& section, const std::string& key, std::optional<double>* out) {
    const auto& keys = sections[section];
    const auto it = keys.find(key);
    // An absent key is no fault: *out keeps what it held, and the caller decides whether the key
    // was needed.
    if (it == keys.end()) return true;
    *out = Number(it->second.value);
    if (!*out) {
      fail(it->second.line, key + " = \"" + it->second.value + "\" is not a number");
      return false;
    }
    return true;
  };
  auto count = [&](const std::string& section, const std::string& key, int lo, int hi, int* out) {
    std::optional<double> v;
    if (!number(section, key, &v)) return false;
    // Without the key the struct's default stands, such as 10 frames for [open].
    if (!v) return true;
    // The range is checked on the double, before the conversion to int. "50.0" passes as a whole
    // number, "2.5" does not.
    if (*v != std::floor(*v) || *v < lo || *v > hi) {
      fail(sections[section][key].line, key + " takes a whole number from " + std::to_string(lo) + " to " +
                                            std::to_string(hi));
      return false;
    }
    *out = int(*v);
    return true;
  };
  auto optionalFlag = [&](const std::string& section, bool* out) {
    int v = 0;
    if (!count(section, "optional", 0, 1, &v)) return false;
    *out = v == 1;
    return true;
  };
  auto ordered = [&](const std::string& section, const std::optional<double>& lo, const std::optional<double>& hi) {
    // Equal bounds are allowed. Both values being set means "max" was in the file, so the lookup
    // below finds its line.
    if (lo && hi && *lo > *hi) {
      fail(sections[section]["max"].line, "min is above max");
      return false;
    }
    return true;
  };
  auto noLimit = [&](const std::string& section, const char* needs) {
    fail(sectionLine[section], "[" + section + "] sets no limit (" + needs + ")");
    return none;
  };

  if (sections.count("panel")) {
    JudgeLimits::Panel p;
    for (auto [key, into] : {std::pair{"x", &p.x}, std::pair{"y", &p.y}}) {
      // Both counts are required, as a table cannot be sized from one of them.
      if (!sections["panel"].count(key)) return fail(sectionLine["panel"], std::string("[panel] needs ") + key);
      if (!count("panel", key, 1, 255, into)) return none;
    }
    limits.panel = p;
  }
  if (sections.count("open")) {
    JudgeLimits::Open o;
    // The chain stops at the first fault, leaving that fault's message in *error. `ordered` comes
    // last because it needs min and max already read.
    if (!count("open", "frames", 1, kMaxJudgeFrames, &o.frames) || !number("open", "min", &o.min) ||
        !number("open", "max", &o.max) || !number("open", "uniformity_min", &o.uniformityMin) ||
        !optionalFlag("open", &o.optional) || !ordered("open", o.min, o.max))
      return none;
    for (const char* key : {"min_file", "max_file"}) {
      const auto it = sections["open"].find(key);
      if (it == sections["open"].end()) continue;
      const bool isMin = key[1] == 'i';
      // A side takes one number or one table, not both. Mixing across sides, such as min with
      // max_file, is allowed and checked per node below.
      if (isMin ? o.min.has_value() : o.max.has_value())
        return fail(it->second.line, std::string(key) + " and " + (isMin ? "min" : "max") + " together");
      if (!limits.panel) return fail(it->second.line, std::string(key) + " needs [panel] x and y (the table's size)");
      if (it->second.value.empty()) return fail(it->second.line, std::string(key) + " names no file");
      std::string why;
      auto table = ReadTable(folder / it->second.value, it->second.value, limits.panel->x, limits.panel->y, &why);
      // x and y are at least 1, so a good table is never empty and empty can stand for a fault.
      // The message nests both places: the limits file's line, then the table's own line.
      if (table.empty()) return fail(it->second.line, why);
      (isMin ? o.minTable : o.maxTable) = std::move(table);
    }
    if (o.uniformityMin && (*o.uniformityMin < 0 || *o.uniformityMin > 100))
      return fail(sections["open"]["uniformity_min"].line, "uniformity_min is a percentage from 0 to 100");
    // Per node: a minimum above its maximum (tables against each other or a table against a number).
    if (!o.minTable.empty() || !o.maxTable.empty()) {
      const int x = limits.panel->x;
      for (size_t i = 0; i < size_t(limits.panel->x * limits.panel->y); ++i) {
        // A side without any limit becomes an infinity, which cannot cross the other side.
        const double lo = o.minTable.empty() ? o.min.value_or(-INFINITY) : o.minTable[i];
        const double hi = o.maxTable.empty() ? o.max.value_or(INFINITY) : o.maxTable[i];
        // With x = 10, index 13 is named X4 Y2: 13 % 10 + 1 and 13 / 10 + 1.
        if (lo > hi)
          return fail(sectionLine["open"], "node X" + std::to_string(int(i) % x + 1) + " Y" + std::to_string(int(i) / x + 1) +
                                               ": its minimum is above its maximum");
      }
    }
    if (!o.min && !o.max && o.minTable.empty() && o.maxTable.empty() && !o.uniformityMin)
      return noLimit("open", "min, max, min_file, max_file or uniformity_min");
    limits.open = std::move(o);
  }
  if (sections.count("noise")) {
    JudgeLimits::Noise n;
    // At least 2 frames, since a single frame has no spread and would give a peak-to-peak of 0.
    if (!count("noise", "frames", 2, kMaxJudgeFrames, &n.frames) || !number("noise", "max_pp", &n.maxPp) ||
        !number("noise", "max_stddev", &n.maxStddev) || !optionalFlag("noise", &n.optional))
      return none;
    if (!n.maxPp && !n.maxStddev) return noLimit("noise", "max_pp or max_stddev");
    limits.noise = n;
  }
  if (sections.count("short")) {
    JudgeLimits::Short s;
    // Read into an optional first, so that a missing max_delta is told apart from a given 0, which
    // is a valid limit.
    std::optional<double> d;
    if (!number("short", "max_delta", &d) || !optionalFlag("short", &s.optional)) return none;
    if (!d) return noLimit("short", "max_delta");
    s.maxDelta = *d;
    limits.shorts = s;
  }
  for (const char* section : {"self", "keys"}) {
    if (!sections.count(section)) continue;
    JudgeLimits::Range r;
    if (!number(section, "min", &r.min) || !number(section, "max", &r.max) ||
        !optionalFlag(section, &r.optional) || !ordered(section, r.min, r.max))
      return none;
    // In [self], max_pp has already been refused as an unknown key.
    if (section[0] == 'k' && !number(section, "max_pp", &r.maxPp)) return none;
    if (!r.min && !r.max && !r.maxPp) return noLimit(section, section[0] == 'k' ? "min, max or max_pp" : "min or max");
    (section[0] == 's' ? limits.self : limits.keys) = r;
  }
  // An empty file or one of comments alone ends here. [panel] by itself is enough to pass.
  if (sections.empty()) {
    *error = name + ": no test section (panel, open, noise, short, self, keys)";
    return none;
  }
  return limits;
}

std::optional<JudgeLimits> LoadJudgeLimits(const std::filesystem::path& file, std::string* error) {
  std::string text;
  switch (ReadRegularFile(file, &text, kMaxLimitsBytes)) {
    case FileState::Read: break;
    case FileState::Missing: *error = file.string() + ": no such file"; return std::nullopt;
    case FileState::TooLarge: *error = file.string() + ": larger than 1 MiB"; return std::nullopt;
    case FileState::Refused: *error = file.string() + ": cannot be read as a file"; return std::nullopt;
  }
  // A bare file name has no parent path, so its tables are looked up in the current directory.
  const auto folder = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  return ParseJudgeLimits(text, file.string(), folder, error);
}

}  // namespace tavrin::capview2
