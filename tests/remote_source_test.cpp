// The remote source below HTTP: what it takes from a response's head, and how its chunk
// reads ask a source for ranges (how many requests, how many bytes, what a fault ends).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "archive/remote/http_response.h"
#include "archive/remote/remote_reads.h"

namespace qev {
namespace {

TEST(RemoteSource, ContentRangeIsExactlyOneSatisfiedRange) {
    struct Case {
        const char* value;
        bool valid;
        uint64_t first, last;
        std::optional<uint64_t> total;
    };
    const Case cases[] = {
        {"bytes 0-99/100", true, 0, 99, 100},
        {"  bytes 5-5/*\r\n", true, 5, 5, std::nullopt},
        {"Bytes 1-2/3", true, 1, 2, 3},
        {"bytes 9-1/10", false, 0, 0, std::nullopt},                    // last before first
        {"bytes 0-10/10", false, 0, 0, std::nullopt},                   // past the total
        {"bytes 0-5", false, 0, 0, std::nullopt},                       // no total
        {"bytes -1-5/10", false, 0, 0, std::nullopt},                   // no first
        {"items 0-5/10", false, 0, 0, std::nullopt},                    // another unit
        {"bytes 0-5/10, 7-8/10", false, 0, 0, std::nullopt},            // more than one range
        {"bytes 0-99999999999999999999/1", false, 0, 0, std::nullopt},  // 20 digits
        {"bytes 0-5/1x", false, 0, 0, std::nullopt},
        {"bytes 999999999999999998-999999999999999998/9999999999999999999", true, 999999999999999998u,
         999999999999999998u, 9999999999999999999u},  // the largest counts taken
    };
    for (const Case& c : cases) {
        std::optional<ContentRange> r = parseContentRange(c.value);
        ASSERT_EQ(r.has_value(), c.valid) << c.value;
        if (!r) continue;
        EXPECT_EQ(r->first, c.first) << c.value;
        EXPECT_EQ(r->last, c.last) << c.value;
        EXPECT_EQ(r->total, c.total) << c.value;
    }
}

TEST(RemoteSource, TheHeadIsTheLastResponsesOwn) {
    ResponseHead head;
    for (const char* line :
         {"HTTP/1.1 302 Found\r\n", "Location: /elsewhere\r\n", "ETag: \"old\"\r\n", "Content-Range: bytes 0-1/2\r\n",
          "\r\n", "HTTP/2 206\r\n", "content-range: bytes 4-7/100\r\n", "etag: W/\"weak\"\r\n",
          "Last-Modified: Tue, 01 Dec 2026 10:00:00 GMT\r\n", "Content-Length: 4\r\n", "Retry-After: 7\r\n"}) {
        head.take(line);
    }
    EXPECT_EQ(head.status, 206u);
    ASSERT_TRUE(head.contentRange);
    EXPECT_EQ(head.contentRange->first, 4u);
    EXPECT_EQ(head.etag, "W/\"weak\"");
    EXPECT_FALSE(head.strongEtag());
    EXPECT_EQ(head.lastModified, "Tue, 01 Dec 2026 10:00:00 GMT");
    EXPECT_EQ(head.contentLength, 4u);
    EXPECT_EQ(head.retryAfterSeconds, 7u);
    for (const char* bad : {"HTTP/1.1 2x6 Odd", "HTTP/1.1", "HTTP/1.1 2066 Long"}) {
        ResponseHead odd;
        odd.take(bad);
        EXPECT_EQ(odd.status, 0u) << bad;
    }
    ResponseHead malformed;
    malformed.take("Content-Range: bytes 5-1/10");
    EXPECT_TRUE(malformed.contentRangeMalformed);
}

// A file in memory that counts what is asked of it and fails from a chosen request on.
struct FakeServer {
    explicit FakeServer(size_t size) : bytes(size) {
        std::mt19937_64 random(7);
        for (size_t i = 0; i < size; i += 8) {
            uint64_t word = random();
            std::memcpy(bytes.data() + i, &word, std::min<size_t>(8, size - i));
        }
    }
    std::vector<uint8_t> bytes;
    std::mutex lock;
    std::vector<std::pair<uint64_t, uint64_t>> asked;  // first, count
    std::atomic<uint64_t> sent{0};
    size_t failFrom = SIZE_MAX;

    RangeSourceFactory factory() {
        struct Source : RangeSource {
            FakeServer& server;
            explicit Source(FakeServer& s) : server(s) {}
            FetchResult get(uint64_t first, uint64_t count, const BodySink& sink) override {
                {
                    std::lock_guard<std::mutex> guard(server.lock);
                    server.asked.emplace_back(first, count);
                    if (server.asked.size() > server.failFrom) return {FetchFault::kStatus, "the server answered 500"};
                }
                // In pieces, as a network delivers them.
                for (uint64_t at = first; at < first + count;) {
                    uint64_t n = std::min<uint64_t>(16384 + at % 777, first + count - at);
                    server.sent += n;  // before the sink, which may wake a reader that counts it
                    sink(at, server.bytes.data() + at, size_t(n));
                    at += n;
                }
                return {};
            }
        };
        return [this] { return std::make_unique<Source>(*this); };
    }
    size_t requests() {
        std::lock_guard<std::mutex> guard(lock);
        return asked.size();
    }
};

constexpr uint64_t kChunk = 256 * 1024;

TEST(RemoteSource, ASequentialReadFetchesEachByteOnceInFewRequests) {
    FakeServer server(40 * kChunk + 1234);
    uint64_t size = server.bytes.size();
    {
        RemoteReads reads(size, size, ReadShape{}, server.factory());
        std::vector<uint8_t> got(size);
        for (uint64_t at = 0; at < size; at += 65536) {
            uint64_t n = std::min<uint64_t>(65536, size - at);
            ASSERT_TRUE(reads.read(at, got.data() + at, n)) << at;
        }
        EXPECT_EQ(got, server.bytes);
    }
    EXPECT_EQ(server.sent, size);
    // One chunk, one more once it is seen to be sequential, then eight at a time.
    EXPECT_LE(server.requests(), 8u);
}

TEST(RemoteSource, AWholeReadSaidAheadGoesInFewLargeRequests) {
    FakeServer server(300 * kChunk);
    uint64_t size = server.bytes.size();
    {
        RemoteReads reads(size, size, ReadShape{}, server.factory());
        reads.expect(0, size);
        std::vector<uint8_t> got(size);
        for (uint64_t at = 0; at < size; at += 65536) ASSERT_TRUE(reads.read(at, got.data() + at, 65536)) << at;
        EXPECT_EQ(got, server.bytes);
    }
    EXPECT_EQ(server.sent, 300 * kChunk);
    // 8 MiB a request, a few more where reads catch up with what is on its way.
    EXPECT_LE(server.requests(), 300u / 32 + 4);
}

TEST(RemoteSource, ScatteredReadsCostAChunkEachAndAnExpectedRunOneRequest) {
    FakeServer server(100 * kChunk);
    uint64_t size = server.bytes.size();
    RemoteReads reads(size, size, ReadShape{}, server.factory());
    uint8_t byte = 0;
    for (uint64_t chunk : {90, 10, 50, 30}) {
        ASSERT_TRUE(reads.read(chunk * kChunk + 5, &byte, 1));
        EXPECT_EQ(byte, server.bytes[chunk * kChunk + 5]);
    }
    EXPECT_EQ(server.requests(), 4u);
    EXPECT_EQ(server.sent, 4 * kChunk);
    // A file of five chunks that is said to be read whole: one request, however it is read.
    reads.expect(60 * kChunk + 100, 5 * kChunk);
    std::vector<uint8_t> file(5 * kChunk);
    for (uint64_t at = 0; at < file.size(); at += 131072)
        ASSERT_TRUE(reads.read(60 * kChunk + 100 + at, file.data() + at, std::min<uint64_t>(131072, file.size() - at)));
    EXPECT_EQ(0, std::memcmp(file.data(), server.bytes.data() + 60 * kChunk + 100, file.size()));
    // Nothing read ahead of it: a file of the mount read whole costs its run alone.
    EXPECT_EQ(server.requests(), 5u);
}

TEST(RemoteSource, HeldChunksAndTheEndOfReadAheadAreNeverFetched) {
    FakeServer server(64 * kChunk);
    uint64_t size = server.bytes.size();
    // Data up to chunk 20, tables held in chunks 20-24, more after.
    RemoteReads reads(size, 20 * kChunk, ReadShape{}, server.factory(), {{20, 24}, {60, 64}});
    std::vector<uint8_t> got(20 * kChunk);
    for (uint64_t at = 0; at < got.size(); at += 65536) ASSERT_TRUE(reads.read(at, got.data() + at, 65536));
    uint8_t byte;
    EXPECT_FALSE(reads.read(21 * kChunk, &byte, 1));  // held: read where it is held
    std::lock_guard<std::mutex> guard(server.lock);
    for (auto [first, count] : server.asked) EXPECT_LE(first + count, 20 * kChunk) << first;
    EXPECT_EQ(server.sent, 20 * kChunk);
}

TEST(RemoteSource, TheFirstFaultEndsEveryLaterRead) {
    FakeServer server(40 * kChunk);
    server.failFrom = 2;
    uint64_t size = server.bytes.size();
    RemoteReads reads(size, size, ReadShape{.connections = 1}, server.factory());
    std::vector<uint8_t> got(size);
    bool failed = false;
    for (uint64_t at = 0; at < size && !failed; at += 65536) failed = !reads.read(at, got.data() + at, 65536);
    ASSERT_TRUE(failed);
    ASSERT_TRUE(reads.fault());
    EXPECT_EQ(reads.fault()->message, "the server answered 500");
    size_t asked = server.requests();
    uint8_t byte;
    EXPECT_FALSE(reads.read(0, &byte, 1));
    EXPECT_FALSE(reads.read(35 * kChunk, &byte, 1));
    EXPECT_EQ(server.requests(), asked);  // asked no more
}

TEST(RemoteSource, ThreadsReadingAtOnceGetTheirOwnBytes) {
    FakeServer server(48 * kChunk + 99);
    uint64_t size = server.bytes.size();
    RemoteReads reads(size, size, ReadShape{.cacheChunks = 8, .connections = 3}, server.factory());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::vector<uint8_t> piece(70000);
            for (uint64_t at = uint64_t(t) * 9999; at + piece.size() <= size; at += 4 * 70000) {
                if (!reads.read(at, piece.data(), piece.size()) ||
                    std::memcmp(piece.data(), server.bytes.data() + at, piece.size()) != 0)
                    ++wrong;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, 0);
    uint8_t byte;
    EXPECT_FALSE(reads.read(size, &byte, 1));
    EXPECT_TRUE(reads.read(size - 1, &byte, 1));
    EXPECT_EQ(byte, server.bytes.back());
}

}  // namespace
}  // namespace qev
