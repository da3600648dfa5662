#pragma once
// tavrin cdc analyze / play: the capacitance viewer's analysis and player on a record file.

#include <ctime>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>

namespace tavrin::cli {

struct CdcAnalyzeOptions {
  std::filesystem::path file;
  std::string option = "none";  // none|max|min|delta|signal
  bool snr = false;
  std::optional<std::filesystem::path> recordDir;
  std::optional<std::filesystem::path> settings;  // TouchBenchPara.ini (else the program's)
  std::function<std::tm()> localTime;             // the recording's time (default: now)
};
int RunCdcAnalyze(const CdcAnalyzeOptions& o, std::ostream& out, std::ostream& err);

struct CdcPlayOptions {
  std::filesystem::path file;
  std::optional<int> frame;
  std::optional<std::string> from, to;
  bool repeat = false;
  int steps = 0;
};
int RunCdcPlay(const CdcPlayOptions& o, std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
