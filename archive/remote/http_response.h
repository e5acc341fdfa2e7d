// What a remote source reads of an HTTP response's head: the status and the few fields
// that say which bytes of which version of the file the body holds. Everything here is
// parsed from what a server sent, so it is bounded and never trusts a number it cannot
// check.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qev {

// A Content-Range of "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
struct ContentRange {
    uint64_t first = 0;
    uint64_t last = 0;  // inclusive, at least `first`
    std::optional<uint64_t> total;
};

// Nothing unless `value` is exactly one satisfied byte range with LAST >= FIRST and, where
// TOTAL is given, LAST < TOTAL.
std::optional<ContentRange> parseContentRange(std::string_view value);

// A decimal count of at most 19 digits, with nothing else but surrounding blanks.
std::optional<uint64_t> parseCount(std::string_view value);

// The head of the last response of an exchange: a redirect's own head is replaced by the
// next response's.
struct ResponseHead {
    unsigned status = 0;  // 0 until a status line arrives
    std::optional<ContentRange> contentRange;
    bool contentRangeMalformed = false;
    std::optional<uint64_t> contentLength;
    std::string etag;          // as sent, quotes and W/ included; empty if none
    std::string lastModified;  // as sent
    std::optional<uint64_t> retryAfterSeconds;

    // Takes one header line as a server sent it (with or without its CR LF). A status line
    // starts a new head. Fields past a sane length are ignored.
    void take(std::string_view line);
    // A strong entity tag, which If-Match may name.
    bool strongEtag() const { return etag.size() >= 2 && etag.front() == '"'; }
};

}  // namespace qev
