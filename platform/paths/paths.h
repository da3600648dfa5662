#pragma once
// Where the programs keep their files. One function decides each place; everything asks it.

#include <filesystem>
#include <optional>

namespace tavrin {

// The folder of the running executable.
std::filesystem::path ExecutableFolder();

// The program's folder (home of TouchBenchPara.ini): the executable's folder when it is
// writable and not a system folder (a build tree, a portable install), otherwise
// $XDG_CONFIG_HOME/tavrin/ (created).
// TAVRIN_PROGRAM_DIR names another folder (tests, several installations side by side).
std::filesystem::path ProgramFolder();

// The user's configuration and state folders for the suite: $XDG_CONFIG_HOME/tavrin and
// $XDG_STATE_HOME/tavrin (absolute values only), else under the user's home ($HOME, else the
// home the user database gives), else inside the private temporary folder. Never a shared
// folder such as /tmp itself. Not created here.
std::filesystem::path ConfigFolder();
std::filesystem::path StateFolder();
// $XDG_DATA_HOME/tavrin (else ~/.local/share/tavrin): records, dumps and the other files a
// program would put beside itself when its own folder is a system folder. Not created here.
std::filesystem::path DataFolder();

// Whether the user's programs may keep files in this folder: not a system folder, writable by
// the user, and not root's while the user is not root.
bool UserMayKeepFilesIn(const std::filesystem::path& dir);

// Where files that belong beside the program go (CapView V2's records below "Record_File", the
// Main_Path TouchBench records): the executable's folder when the user may keep files there,
// else DataFolder() (created). TAVRIN_PROGRAM_DIR names another folder.
std::filesystem::path ProgramFilesFolder();

// Folders of the installed system (/usr, /opt, /etc …) where programs keep no files of their own.
bool IsSystemFolder(const std::filesystem::path& dir);

// A private temporary folder of this user: $XDG_RUNTIME_DIR/tavrin, else /tmp/tavrin-<uid>;
// created with mode 0700 and refused when it exists but is not a real folder owned by this
// user with no access for others. When /tmp/tavrin-<uid> is refused (another user may have
// taken the name first), $XDG_CACHE_HOME/tavrin/tmp (else ~/.cache/tavrin/tmp) is used, and
// standard error says so once. TAVRIN_TEMP_DIR names another (no fallback: it was asked for).
// *why says what is wrong with the folder when there is none.
std::optional<std::filesystem::path> PrivateTempFolder(std::string* why = nullptr);
// What keeps a folder from being private ("" when it is ours, a real folder, closed to others);
// it is made (0700) when missing.
std::string PrivateFolderProblem(const std::filesystem::path& dir);

}  // namespace tavrin
