#pragma once
// A settings file with private-profile semantics: nothing is cached, every read looks at the
// file, every write lands in the file at once (created by the first write), a key can be
// deleted and a section erased. Writes replace the file atomically, under the update lock that
// every program of the suite takes, so two writers never lose each other's keys.
//
// Only a regular file counts. A file that is there but cannot be read (no permission, a folder,
// a FIFO, UTF-16 text) reads as empty and refuses every write: it is never overwritten with
// what little we know of it.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/fs/atomic_file.h"
#include "platform/ini/ini_document.h"

namespace tavrin {

class IniFile {
 public:
  explicit IniFile(std::filesystem::path path) : path_(std::move(path)) {}
  const std::filesystem::path& Path() const { return path_; }

  // A readable regular file is there.
  bool Exists() const;
  std::string ReadString(std::string_view section, std::string_view key,
                         std::string_view fallback) const;
  // Each returns false when the system refuses the write; WriteError() then has the text.
  bool WriteString(std::string_view section, std::string_view key, std::string_view value);
  bool DeleteKey(std::string_view section, std::string_view key);
  bool EraseSection(std::string_view section);

  // "Unable to write to <path>", the message of a refused write.
  std::string WriteError() const;

  IniDocument Load() const;  // the file as it is now (empty when missing or refused)

 private:
  FileState LoadInto(IniDocument* doc) const;
  bool Update(const std::function<bool(IniDocument&)>& change);
  std::filesystem::path path_;
};

}  // namespace tavrin
