#pragma once
// Connecting to a local (Unix-domain) socket within a time limit. A listener that is stopped or
// too busy to accept leaves its backlog full, and a plain connect would then wait for ever.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin {

// A connected socket of `type` (SOCK_STREAM, SOCK_SEQPACKET) to `path`, blocking and close-on-exec,
// or -1 when the path is not a listening socket or its backlog stayed full for limitMs.
int ConnectUnixSocket(const std::string& path, int type, int limitMs);

// A listening SOCK_SEQPACKET socket at `path` (mode 0600, close-on-exec), replacing a stale
// socket file there; -1 with *error set when it cannot be made.
int ListenUnixSocket(const std::filesystem::path& path, int backlog, std::string* error);

// Whether the process at the other end runs as `user`.
bool PeerIsUser(int fd, uid_t user);

// A folder of this user's private temporary folder for sockets (created 0700; refused when it is
// not a real folder of this user that nobody else may enter).
std::optional<std::filesystem::path> PrivateSocketFolder(const std::string& name, std::string* why = nullptr);

// The sockets "<prefix><pid>.sock" in `dir`, newest first.
std::vector<std::filesystem::path> NewestSockets(const std::filesystem::path& dir, const std::string& prefix);

}  // namespace tavrin
