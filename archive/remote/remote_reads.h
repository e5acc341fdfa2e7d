// Reads of a remote file through a bounded cache of aligned chunks, fetched by a few
// connections at once: runs of missing chunks are asked for as one range each, a read that
// follows on from the last is read ahead of, and a run the caller says it will read is
// fetched whole. The first fault that no retry mended ends every later read, so a
// program stops with one reason instead of calling each block damaged.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "archive/remote/http_transfer.h"
#include "system/thread_group.h"

namespace qev {

// Where the bytes come from: one source for each connection, used by one thread at a time.
class RangeSource {
public:
    virtual ~RangeSource() = default;
    // Bytes [first, first + count), each handed to `sink` once and in order.
    virtual FetchResult get(uint64_t first, uint64_t count, const BodySink& sink) = 0;
};
using RangeSourceFactory = std::function<std::unique_ptr<RangeSource>()>;

struct ReadShape {
    uint32_t chunkSize = 256 * 1024;
    uint32_t chunksPerRequest = 8;  // read-ahead asks for at most this many chunks at once
    uint32_t aheadChunks = 32;      // how far a sequential read is read ahead of, at first
    // Where reads still wait for what was read ahead (a distant server), the reach doubles
    // up to this, and requests grow to a quarter of it.
    uint32_t mostAheadChunks = 128;
    uint32_t cacheChunks = 96;  // kept once read, or twice the reach if more; more only while reads hold them
    uint32_t connections = 4;
};

class RemoteReads {
public:
    // Chunks [first, end) held elsewhere (the tables, the file's end): never fetched here.
    struct HeldChunks {
        uint64_t first;
        uint64_t end;
    };
    // Reads of [0, fileSize); read-ahead stops at `aheadEnd`.
    RemoteReads(uint64_t fileSize, uint64_t aheadEnd, const ReadShape& shape, RangeSourceFactory sources,
                std::vector<HeldChunks> held = {});
    ~RemoteReads();
    RemoteReads(const RemoteReads&) = delete;
    RemoteReads& operator=(const RemoteReads&) = delete;

    // Exactly `count` bytes at `offset` into `destination`; false after a fault, or past the end.
    bool read(uint64_t offset, uint8_t* destination, uint64_t count);
    // [offset, offset + length) will be read soon, roughly in order: fetched as one range
    // where it is within the read-ahead's reach, else in order as the reads go through it,
    // as far ahead of the furthest of them as the reach (a whole archive's blocks).
    void expect(uint64_t offset, uint64_t length);
    // The fault that ended reading, if one did.
    std::optional<FetchResult> fault() const;

private:
    enum class State : uint8_t { kQueued, kFetching, kReady, kFailed };
    struct Chunk {
        State state = State::kQueued;
        std::unique_ptr<uint8_t[]> bytes;
        uint32_t size = 0;
        uint32_t pins = 0;
        uint64_t lastUse = 0;   // 0 until a read used it
        bool ahead = false;     // fetched before any read asked for it
        bool expected = false;  // part of a run a caller said it would read
    };
    struct Job {
        uint64_t first;  // chunk indices
        uint64_t count;
    };

    uint64_t chunkCount() const;
    // Whether chunk `index` is held, queued, being fetched or ready: nothing to ask for.
    bool present(uint64_t index) const;
    // Queues chunks [first, first + count) that are not held yet, as runs of at most
    // `perJob` chunks; in front of what is queued when `urgent`.
    enum class Why : uint8_t { kRead, kAhead, kExpected };
    void queueMissing(uint64_t first, uint64_t count, uint64_t perJob, bool urgent, Why why);
    void readAheadFrom(uint64_t next);
    uint64_t cacheLimit() const { return std::max<uint64_t>(shape_.cacheChunks, 2 * uint64_t(reach_)); }
    void makeRoom(uint64_t wanted);
    // Moves a queued job holding chunk `index` to the front.
    void hurry(uint64_t index);
    void fetchLoop();
    void runJob(RangeSource& source, const Job& job);
    void startFetchers();

    uint64_t fileSize_;
    uint64_t aheadEnd_;
    ReadShape shape_;
    RangeSourceFactory sources_;
    std::vector<HeldChunks> held_;

    uint32_t reach_;  // how far reads are read ahead of now
    // A run longer than the reach that a caller will read through, in chunks: queued up to
    // `next`, read up to `furthest`.
    struct Plan {
        uint64_t next;
        uint64_t end;
        uint64_t furthest;
    };
    std::optional<Plan> plan_;
    void followPlan();

    mutable std::mutex lock_;
    std::condition_variable changed_;  // a chunk's state, the queue, or stopping
    std::map<uint64_t, Chunk> chunks_;
    std::deque<Job> queue_;
    std::optional<FetchResult> fault_;
    uint64_t clock_ = 0;
    bool stopping_ = false;
    bool started_ = false;
    ThreadGroup fetchers_;  // last: joined before the rest goes
};

}  // namespace qev
