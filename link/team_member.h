#pragma once
// Team-member mode, TouchBench's engineering mode: on when the computer belongs to one of the
// internal domains, or when F5 is pressed while the splash form shows.

#include <string>
#include <vector>

namespace tavrin::link {

struct VersionParts {
  int major = 0, minor = 0, release = 0, build = 0;
};
// The program's version, from the build.
VersionParts ProgramVersion();
// The main window's caption: "  Tavrin TouchBench  v1.2.3.4".
std::string MainCaption(const VersionParts& v);
// "Release Version v1.2.3.4".
std::string ReleaseVersionText(const VersionParts& v);

// The name of the domain the computer has joined: the NIS domain when one is set, else the
// DNS domain part of the host name; empty when there is none. No network look-up.
std::string JoinedDomain();
std::string ComputerName();

struct TeamMemberCheck {
  bool teamMember = false;
  std::string domainText;    // the joined name, replaced at every check
  std::string computerName;  // replaced only when the check finds team-member mode
};
// The domain check of the splash form: exact, case-sensitive comparison with the internal
// names. storedComputer is the computer-name text from the settings file.
TeamMemberCheck CheckTeamMember(const std::string& joinedDomain,
                                const std::vector<std::string>& internalDomains,
                                const std::string& storedComputer,
                                const std::string& computerName);
// Any key on the splash form decides again: F5 turns the mode on, any other key off.
inline bool TeamMemberAfterKey(bool keyIsF5) { return keyIsF5; }

}  // namespace tavrin::link
