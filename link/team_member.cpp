/*
 * Splits the build's version text into numbers, formats it for captions, and reads the computer's
 * domain and host name from the system. CheckTeamMember makes no system calls: the caller passes
 * in the names and the list to search, so the result depends on the arguments alone.
 */
#include "link/team_member.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>

namespace tavrin::link {

VersionParts ProgramVersion() {
  VersionParts v;
  // Parts the version text lacks keep their default of 0: "1.2" gives 1.2.0.0.
  std::sscanf(TAVRIN_VERSION, "%d.%d.%d.%d", &v.major, &v.minor, &v.release, &v.build);
  return v;
}

std::string MainCaption(const VersionParts& v) {
  return "  Tavrin TouchBench  v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.release) + "." + std::to_string(v.build);
}

std::string ReleaseVersionText(const VersionParts& v) {
  return "Release Version v" + std::to_string(v.major) + "." + std::to_string(v.minor) + "." +
         std::to_string(v.release) + "." + std::to_string(v.build);
}

std::string JoinedDomain() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so a cut-off name is still terminated.
  if (::getdomainname(buf, sizeof(buf) - 1) == 0) {
    std::string nis = buf;
    // Linux reports "(none)" when no NIS domain is set.
    if (!nis.empty() && nis != "(none)") return nis;
  }
  std::string host = ComputerName();
  // "bench.lab.example" gives "lab.example"; a host name without a dot gives an empty domain.
  const size_t dot = host.find('.');
  return dot == std::string::npos ? std::string() : host.substr(dot + 1);
}

std::string ComputerName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof(buf) - 1) != 0) return {};
  return std::string(buf).substr(0, 255);
}

TeamMemberCheck CheckTeamMember(const std::string& joinedDomain,
                                const std::vector<std::string>& internalDomains,
                                const std::string& storedComputer,
                                const std::string& computerName) {
  TeamMemberCheck c;
  c.domainText = joinedDomain;
  c.computerName = storedComputer;
  // The empty test comes first so that an empty entry in the list can't match a computer without a
  // domain.
  c.teamMember = !joinedDomain.empty() &&
                 std::find(internalDomains.begin(), internalDomains.end(), joinedDomain) !=
                     internalDomains.end();
  if (c.teamMember) c.computerName = computerName;
  return c;
}

}  // namespace tavrin::link
