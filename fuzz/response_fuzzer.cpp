// What the remote source takes from a server's answer: its header lines, then the head
// judged against the range that was asked for. A head that is taken must name exactly
// that range of exactly the pinned file; anything else must be refused, never crash.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "archive/remote/range_answer.h"

namespace {

void require(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 17) return 0;
    uint64_t first, count;
    std::memcpy(&first, data, 8);
    std::memcpy(&count, data + 8, 8);
    first %= uint64_t(1) << 50;
    count = count % (uint64_t(1) << 40) + 1;
    qev::Pin pin{first + count + data[16], data[16] & 1 ? "\"v1\"" : "", data[16] & 2 ? "Tue, 01 Dec 2026" : ""};
    std::string_view text(reinterpret_cast<const char*>(data + 17), size - 17);
    qev::ResponseHead head;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
        head.take(line);
        qev::parseContentRange(line);
        text.remove_prefix(line.size());
    }
    if (judgeRangeHead(head, first, count, pin).ok()) {
        require(head.status == 206 && head.contentRange && head.contentRange->total);
        require(head.contentRange->first == first && head.contentRange->last == first + count - 1);
        require(*head.contentRange->total == pin.size);
    }
    if (judgeTailHead(head, count).ok() && head.status == 206) {
        const qev::ContentRange& r = *head.contentRange;
        require(r.last == *r.total - 1 && r.last - r.first + 1 == std::min(count, *r.total));
    }
    return 0;
}
