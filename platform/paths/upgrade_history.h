#pragma once
// The upgrade history: every firmware upgrade, from the form, the command line or FirmLift,
// is an entry in StateFolder()/upgrades.jsonl. It is what an operator is asked for
// after a bad batch: when, which device, which image, what came of it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

struct UpgradeRecord {
  std::string id;       // set when the entry starts: its started and finished lines share it
  std::string program;  // "touchbench", "tavrin", "firmlift"
  std::string action;   // "online", "firmlift", "ice", …
  std::string device;   // the device path
  std::optional<uint16_t> productId;
  std::string versionBefore, versionAfter;  // the application's versions; empty: not known
  std::string file;                         // the image, as given
  std::string result;                       // "success", "failed …", "abandoned"; empty: not finished
  int64_t durationMs = 0;                   // the write, not the boxes that follow it
};

// The history read back: one entry per upgrade.
struct HistoryEntry {
  UpgradeRecord record;
  std::string started, finished;  // UTC times; finished empty: no finished line
  int pid = 0;                    // the process that started it
  bool Finished() const { return !finished.empty(); }
  // Started and never finished, its process gone: killed, or the machine went down mid-write.
  bool Abandoned() const;
};

// The file the history is kept in.
std::filesystem::path UpgradeHistoryPath();

// Every upgrade is an entry of two lines of one shape (JSON, one object a line): "started" as the
// write begins and "finished" when it has ended, with the same id. A run that dies between them
// stays "started, never finished" for whoever reads the history next. Begin sets record.id.
// The folder is made 0700 when missing; only the user's own regular files and folders are
// written, never through a link; a line is written whole or not at all. False with *why when it
// could not be written (the caller says so; an upgrade never fails because of it).
bool BeginUpgradeRecord(UpgradeRecord& record, std::string* why = nullptr);
bool FinishUpgradeRecord(const UpgradeRecord& record, std::string* why = nullptr);
// A whole entry at once (started and finished lines), for an attempt that ended before any write.
bool AppendUpgradeRecord(UpgradeRecord record, std::string* why = nullptr);

// The entries in the order they started (lines of older versions, one line an upgrade, read as
// finished entries). Lines that are not entries are skipped.
std::vector<HistoryEntry> ReadUpgradeHistory(std::string* why = nullptr);
// What to tell someone about to upgrade this device: its earlier upgrades that never finished
// ("" when none).
std::string UnfinishedUpgradeWarning(const std::string& device);

// Now as the history writes its times (UTC, "2026-12-17T08:00:00Z"); reports use it too.
std::string UtcTimestamp();
// The SHA-256 of a file's bytes as lower-case hex, empty when it cannot be read.
std::string FileSha256(const std::filesystem::path& path);

}  // namespace tavrin
