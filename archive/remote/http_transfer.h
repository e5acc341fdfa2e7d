// Range requests over HTTP(S) on one reused connection, through libcurl: every answer is
// checked to hold exactly the bytes asked for, of the version of the file pinned when it was
// opened, before one byte of its body is handed on.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "archive/remote/http_response.h"
#include "archive/remote/remote_options.h"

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

// Bytes of a body, in order, at their offset in the file.
using BodySink = std::function<void(uint64_t offset, const uint8_t* bytes, size_t count)>;

class HttpTransfer {
public:
    // `fetched` counts every body byte received, if given.
    HttpTransfer(std::string url, const RemoteOptions& options, std::atomic<uint64_t>* fetched = nullptr,
                 std::atomic<uint64_t>* requests = nullptr);
    ~HttpTransfer();
    HttpTransfer(const HttpTransfer&) = delete;
    HttpTransfer& operator=(const HttpTransfer&) = delete;

    // Whether libcurl made a handle at all.
    bool usable() const { return handle_ != nullptr; }

    // Bytes [first, first + count) of the pinned file, retried and resumed where the fault
    // may pass. `sink` sees each byte once, in order.
    FetchResult get(uint64_t first, uint64_t count, const Pin& pin, const BodySink& sink);

    // The opening request: the last `count` bytes of the file (all of it if smaller), with
    // what pins its version. A server that ignores ranges may answer with the whole file
    // only where it is no larger than `count`.
    FetchResult getTail(uint64_t count, std::vector<uint8_t>& tail, Pin& pin);

    struct Exchange;

private:
    FetchResult perform(Exchange& exchange);

    void* handle_ = nullptr;
    std::string url_;
    RemoteOptions options_;
    std::atomic<uint64_t>* fetched_;
    std::atomic<uint64_t>* requests_;
};

// The text for an HTTP status, for "the server answered 404 (Not Found)".
std::string describeStatus(unsigned status);

}  // namespace qev
