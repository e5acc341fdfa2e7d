// Whether an answer holds exactly the bytes asked for, of the version of the file that was
// opened: the judgement every response head meets before one byte of its body is taken.
#pragma once

#include <cstdint>
#include <string>

#include "archive/remote/http_response.h"

namespace qev {

enum class FetchFault : uint8_t {
    kNone,
    kIgnoresRanges,  // a 200 to a range request, or no Content-Range
    kChanged,        // another version of the file than the one opened
    kStatus,         // an HTTP error such as 403 or 404, or 5xx and 429 after the retries
    kOtherBytes,     // a Content-Range or body other than was asked for
    kShortBody,      // the answer ended early, after the retries
    kTimeout,        // no connection, or a stalled transfer, within its timeout
    kNetwork,        // anything else the connection or TLS reported
};

struct FetchResult {
    FetchFault fault = FetchFault::kNone;
    std::string message;  // for people: "the server ignores range requests"
    bool ok() const { return fault == FetchFault::kNone; }
};

// The version of the file every range must come from.
struct Pin {
    uint64_t size = 0;
    std::string etag;          // as the server sent it; a strong one is sent as If-Match
    std::string lastModified;  // sent as If-Range where there is no strong tag
};

// Bytes [first, first + count) of the pinned file: refused unless the head holds exactly
// them, from that file. `count` is at least 1.
FetchResult judgeRangeHead(const ResponseHead& head, uint64_t first, uint64_t count, const Pin& pin);

// The answer to the opening request for the file's last `count` bytes: a 206 for exactly
// its end, or a 200 of the whole file where it is no larger than `count`.
FetchResult judgeTailHead(const ResponseHead& head, uint64_t count);

// The text for an HTTP status, for "the server answered 404 (Not Found)".
std::string describeStatus(unsigned status);

// An entity tag that If-Match may name.
inline bool strongTag(const std::string& etag) { return etag.size() >= 2 && etag.front() == '"'; }
// Where no strong tag pins the file, Last-Modified does, through If-Range.
inline bool sendsIfRange(const Pin& pin) { return !strongTag(pin.etag) && !pin.lastModified.empty(); }

}  // namespace qev
