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

#include "archive/remote/range_answer.h"
#include "archive/remote/remote_options.h"

namespace qev {

// Bytes of a body, in order, at their offset in the file.
using BodySink = std::function<void(uint64_t offset, const uint8_t* bytes, size_t count)>;

class HttpTransfer {
public:
    // `fetched` counts every body byte received, if given; once `closing` is set, a
    // transfer under way ends at once.
    HttpTransfer(std::string url, const RemoteOptions& options, std::atomic<uint64_t>* fetched = nullptr,
                 std::atomic<uint64_t>* requests = nullptr, const std::atomic<bool>* closing = nullptr);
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
    const std::atomic<bool>* closing_;
};

}  // namespace qev
