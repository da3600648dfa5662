#include "platform/ini/ini_file.h"

#include "platform/fs/atomic_file.h"

namespace tavrin {

namespace {
// Text the module cannot edit line for line without mangling it.
bool Unsupported(const std::string& text) {
  if (text.size() >= 2 && ((text[0] == '\xFF' && text[1] == '\xFE') ||
                           (text[0] == '\xFE' && text[1] == '\xFF'))) {
    return true;  // UTF-16 byte order mark
  }
  return text.find('\0') != std::string::npos;  // UTF-16 without a mark, or binary
}
// A settings file is a few kilobytes; one this large is not one.
constexpr size_t kIniReadLimit = size_t(16) << 20;

}  // namespace

FileState IniFile::LoadInto(IniDocument* doc) const {
  std::string text;
  FileState state = ReadRegularFile(path_, &text, kIniReadLimit);
  // What cannot be taken whole is never replaced by what little was understood of it.
  if (state == FileState::TooLarge || (state == FileState::Read && Unsupported(text))) state = FileState::Refused;
  *doc = IniDocument::Parse(state == FileState::Read ? text : std::string());
  return state;
}

bool IniFile::Exists() const {
  IniDocument doc;
  return LoadInto(&doc) == FileState::Read;
}

IniDocument IniFile::Load() const {
  IniDocument doc;
  LoadInto(&doc);
  return doc;
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
  auto v = Load().Get(section, key);
  return v ? *v : std::string(fallback);
}

bool IniFile::Update(const std::function<bool(IniDocument&)>& change) {
  FileUpdateLock lock(path_);
  if (!lock.Held() && !lock.Unsupported()) return false;
  IniDocument doc;
  if (LoadInto(&doc) == FileState::Refused) return false;
  if (!change(doc)) return true;  // nothing changed: nothing to write
  return WriteFileAtomically(path_, doc.Serialize());
}

bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  return Update([&](IniDocument& doc) {
    doc.Set(section, key, value);
    return true;
  });
}

bool IniFile::DeleteKey(std::string_view section, std::string_view key) {
  return Update([&](IniDocument& doc) { return doc.DeleteKey(section, key); });
}

bool IniFile::EraseSection(std::string_view section) {
  return Update([&](IniDocument& doc) { return doc.EraseSection(section); });
}

std::string IniFile::WriteError() const { return "Unable to write to " + path_.string(); }

}  // namespace tavrin
