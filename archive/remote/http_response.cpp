#include "archive/remote/http_response.h"

#include <algorithm>

namespace qev {
namespace {

// Longer validators than this are not pinned: no server needs them, and they are echoed.
constexpr size_t kMaxValidator = 256;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// "HTTP/1.1 206 Partial Content" or "HTTP/2 206": the three digits after the first blank.
unsigned statusOf(std::string_view line) {
    size_t blank = line.find(' ');
    if (blank == std::string_view::npos || line.size() < blank + 4) return 0;
    unsigned status = 0;
    for (size_t i = blank + 1; i < blank + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + unsigned(line[i] - '0');
    }
    if (line.size() > blank + 4 && line[blank + 4] != ' ' && line[blank + 4] != '\r') return 0;
    return status;
}

}  // namespace

std::optional<uint64_t> parseCount(std::string_view value) {
    value = trim(value);
    if (value.empty() || value.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + uint64_t(c - '0');  // 19 digits cannot wrap 64 bits
    }
    return n;
}

std::optional<ContentRange> parseContentRange(std::string_view value) {
    value = trim(value);
    constexpr std::string_view kUnit = "bytes ";
    if (value.size() < kUnit.size() || !equalsIgnoringCase(value.substr(0, kUnit.size()), kUnit)) return std::nullopt;
    value.remove_prefix(kUnit.size());
    size_t dash = value.find('-');
    size_t slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash) return std::nullopt;
    std::optional<uint64_t> first = parseCount(value.substr(0, dash));
    std::optional<uint64_t> last = parseCount(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *last < *first) return std::nullopt;
    ContentRange range{*first, *last, std::nullopt};
    std::string_view total = value.substr(slash + 1);
    if (total != "*") {
        range.total = parseCount(total);
        if (!range.total || *last >= *range.total) return std::nullopt;
    }
    return range;
}

void ResponseHead::take(std::string_view line) {
    if (line.size() >= 5 && line.substr(0, 5) == "HTTP/") {
        *this = ResponseHead{};
        status = statusOf(line);
        return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoringCase(name, "Content-Range")) {
        contentRange = parseContentRange(value);
        contentRangeMalformed = !contentRange;
    } else if (equalsIgnoringCase(name, "Content-Length")) {
        contentLength = parseCount(value);
    } else if (equalsIgnoringCase(name, "ETag") && value.size() <= kMaxValidator) {
        etag = value;
    } else if (equalsIgnoringCase(name, "Last-Modified") && value.size() <= kMaxValidator) {
        lastModified = value;
    } else if (equalsIgnoringCase(name, "Retry-After")) {
        retryAfterSeconds = parseCount(value);
    }
}

}  // namespace qev
