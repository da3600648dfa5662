#include "platform/ini/ini_file.h"

#include <unistd.h>

#include "platform/fs/atomic_file.h"

namespace tavrin {

bool IniFile::Exists() const { return ::access(path_.c_str(), R_OK) == 0; }

IniDocument IniFile::Load() const {
  auto text = ReadWholeFile(path_);
  return IniDocument::Parse(text ? *text : std::string());
}

std::string IniFile::ReadString(std::string_view section, std::string_view key,
                                std::string_view fallback) const {
  auto v = Load().Get(section, key);
  return v ? *v : std::string(fallback);
}

bool IniFile::Store(const IniDocument& doc) { return WriteFileAtomically(path_, doc.Serialize()); }

bool IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
  IniDocument doc = Load();
  doc.Set(section, key, value);
  return Store(doc);
}

bool IniFile::DeleteKey(std::string_view section, std::string_view key) {
  IniDocument doc = Load();
  if (!doc.DeleteKey(section, key)) return true;  // nothing to delete is no error
  return Store(doc);
}

bool IniFile::EraseSection(std::string_view section) {
  IniDocument doc = Load();
  if (!doc.EraseSection(section)) return true;
  return Store(doc);
}

std::string IniFile::WriteError() const { return "Unable to write to " + path_.string(); }

}  // namespace tavrin
