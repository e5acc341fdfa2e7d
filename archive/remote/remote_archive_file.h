// An archive read over HTTP(S) range requests: an ArchiveFile like any other, so the proof,
// the caches, the walks and the check above it are those of a local file.
//
// Opening costs at most two requests: the end of the file (footer, and the tables and the
// integrity record where they lie within it), then the tables and the integrity record
// where they do not. Those are held in memory for as long as the archive is open; blocks
// come through RemoteReads. The file's size and its ETag or Last-Modified are pinned at
// opening and sent with every later request, so bytes of another version never arrive.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "archive/read/archive_file.h"
#include "archive/remote/http_transfer.h"
#include "archive/remote/remote_options.h"
#include "archive/remote/remote_reads.h"

namespace qev {

class RemoteArchiveFile : public ArchiveFile {
public:
    // The archive at `url`, or null with the reason in `fault`. `fault.message` never holds
    // the URL's credentials.
    static std::unique_ptr<RemoteArchiveFile> open(const std::string& url, const RemoteOptions& options,
                                                   FetchResult& fault);
    ~RemoteArchiveFile() override;

    bool readAt(uint64_t offset, uint8_t* destination, uint32_t count) const override;
    std::optional<uint64_t> size() const override { return pin_.size; }
    bool changedSinceOpen() const override;
    std::string readFault() const override;
    void expect(uint64_t offset, uint64_t length) const override;
    uint64_t bytesFetched() const override { return fetched_; }
    // Its size, and its Last-Modified as each of its times (0 where the server sent none).
    std::optional<FileStatus> openedStatus() const override;

    uint64_t requestCount() const { return requests_; }

private:
    struct Held {
        uint64_t offset;
        std::vector<uint8_t> bytes;
    };
    RemoteArchiveFile(std::string url, const RemoteOptions& options);
    FetchResult fetchOpeningBytes();

    std::string url_;
    RemoteOptions options_;
    Pin pin_;
    std::vector<Held> held_;  // apart from each other, by offset
    std::atomic<uint64_t> fetched_{0};
    std::atomic<uint64_t> requests_{0};
    std::atomic<bool> closing_{false};
    std::unique_ptr<RemoteReads> reads_;
};

}  // namespace qev
