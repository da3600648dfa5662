#pragma once
// Connecting to a local (Unix-domain) socket within a time limit. A listener that is stopped or
// too busy to accept leaves its backlog full, and a plain connect would then wait for ever.

#include <string>

namespace tavrin {

// A connected socket of `type` (SOCK_STREAM, SOCK_SEQPACKET) to `path`, blocking and close-on-exec,
// or -1 when the path is not a listening socket or its backlog stayed full for limitMs.
int ConnectUnixSocket(const std::string& path, int type, int limitMs);

}  // namespace tavrin
