// How a remote archive is fetched: timeouts, connections and retries.
#pragma once

#include <cstdint>

namespace qev {

struct RemoteOptions {
    uint32_t connectTimeoutMs = 10'000;  // to reach the server, TLS included
    uint32_t stallTimeoutMs = 30'000;    // a transfer that moves no byte for this long ends
    uint32_t connections = 4;            // at most this many at once, each reused
    uint32_t retries = 3;                // for resets, 5xx and 429, with backoff
};

}  // namespace qev
