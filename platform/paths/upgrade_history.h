#pragma once
// The upgrade history: every firmware upgrade, from the form, the command line or FirmLift,
// appends one JSON line to StateFolder()/upgrades.jsonl. It is what an operator is asked for
// after a bad batch: when, which device, which image, what came of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavrin {

struct UpgradeRecord {
  std::string program;  // "touchbench", "tavrin", "firmlift"
  std::string action;   // "online", "firmlift", "ice", …
  std::string device;   // the device path
  std::optional<uint16_t> productId;
  std::string versionBefore, versionAfter;  // empty: not known
  std::string file;                         // the image, as given
  std::string result;                       // "success", "failed", "interrupted"
  int64_t durationMs = 0;
};

// The file the history is kept in.
std::filesystem::path UpgradeHistoryPath();
// Appends the record (the file's SHA-256 is computed here; the time is now, UTC). The folder is
// made (0700) when missing; only a regular file is appended to, never through a link. False
// with *why when it could not be written; an upgrade never fails because of it.
bool AppendUpgradeRecord(const UpgradeRecord& record, std::string* why = nullptr);
// Now as the history writes its times (UTC, "2026-12-17T08:00:00Z"); reports use it too.
std::string UtcTimestamp();
// The SHA-256 of a file's bytes as lower-case hex, empty when it cannot be read.
std::string FileSha256(const std::filesystem::path& path);

}  // namespace tavrin
