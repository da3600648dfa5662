#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Replaces the file's content so that a crash half-way leaves either the old or the new file,
// never a truncated one: write a sibling temporary file, flush it to disk, rename it over.
// The old file's permission bits are kept. Refuses (false) when the file exists but is not
// writable, or when the folder does not take new files.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content);

// The whole file, or nullopt when it cannot be opened for reading.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

}  // namespace tavrin
