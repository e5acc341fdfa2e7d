#include "archive/remote/range_answer.h"

#include <algorithm>
#include <string_view>

namespace qev {
namespace {

constexpr std::string_view kIgnoresRanges = "the server ignores range requests";
constexpr std::string_view kChanged = "the archive changed on the server since it was opened";

FetchResult refused(FetchFault fault, std::string_view message) { return {fault, std::string(message)}; }

// Whether the head names another version of the file than the pinned one.
bool otherVersion(const ResponseHead& head, const Pin& pin) {
    if (head.contentRange && head.contentRange->total && *head.contentRange->total != pin.size) return true;
    if (!pin.etag.empty() && !head.etag.empty() && head.etag != pin.etag) return true;
    return !pin.lastModified.empty() && !head.lastModified.empty() && head.lastModified != pin.lastModified;
}

// Appended, not added: GCC 12 at -O3 misreads `"-" + std::string` as overlapping copies.
std::string rangeText(uint64_t first, uint64_t last) {
    return std::to_string(first).append("-").append(std::to_string(last));
}

std::string answered(unsigned status) { return std::string("the server answered ").append(describeStatus(status)); }

}  // namespace

FetchResult judgeRangeHead(const ResponseHead& head, uint64_t first, uint64_t count, const Pin& pin) {
    if (head.status == 412 || head.status == 416) return refused(FetchFault::kChanged, kChanged);
    if (head.status >= 300) return refused(FetchFault::kStatus, answered(head.status));
    if (otherVersion(head, pin)) return refused(FetchFault::kChanged, kChanged);
    // Ranges worked when the file was opened: a whole answer to If-Range means it failed.
    if (head.status == 200) {
        return sendsIfRange(pin) ? refused(FetchFault::kChanged, kChanged)
                                 : refused(FetchFault::kIgnoresRanges, kIgnoresRanges);
    }
    if (head.status != 206 || !head.contentRange || !head.contentRange->total) {
        return refused(FetchFault::kIgnoresRanges, kIgnoresRanges);
    }
    const ContentRange& r = *head.contentRange;
    // last - first cannot wrap (last >= first), and count >= 1.
    if (r.first != first || r.last - r.first != count - 1) {
        return refused(FetchFault::kOtherBytes, "the server sent other bytes than were asked for (bytes " +
                                                    rangeText(r.first, r.last) + " for " +
                                                    rangeText(first, first + count - 1) + ")");
    }
    return {};
}

FetchResult judgeTailHead(const ResponseHead& head, uint64_t count) {
    if (head.status >= 300) return refused(FetchFault::kStatus, answered(head.status));
    if (head.status == 200) {
        // The whole file: usable only if it is no more than was asked for.
        if (!head.contentLength || *head.contentLength > count) {
            return refused(FetchFault::kIgnoresRanges, kIgnoresRanges);
        }
        return {};
    }
    if (head.status != 206 || !head.contentRange || !head.contentRange->total) {
        return refused(FetchFault::kIgnoresRanges, kIgnoresRanges);
    }
    const ContentRange& r = *head.contentRange;
    uint64_t total = *r.total;  // above r.last, so at least 1
    if (r.last != total - 1 || r.last - r.first + 1 != std::min(count, total)) {
        return refused(FetchFault::kOtherBytes, "the server sent other bytes than the end of the file");
    }
    return {};
}

std::string describeStatus(unsigned status) {
    struct Reason {
        unsigned status;
        const char* text;
    };
    static constexpr Reason kReasons[] = {
        {400, "Bad Request"}, {401, "Unauthorized"},        {403, "Forbidden"},
        {404, "Not Found"},   {405, "Method Not Allowed"},  {407, "Proxy Authentication Required"},
        {410, "Gone"},        {429, "Too Many Requests"},   {500, "Internal Server Error"},
        {502, "Bad Gateway"}, {503, "Service Unavailable"}, {504, "Gateway Timeout"},
    };
    std::string text = std::to_string(status);
    for (const Reason& r : kReasons)
        if (r.status == status) text.append(" (").append(r.text).append(")");
    return text;
}

}  // namespace qev
