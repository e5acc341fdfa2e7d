#include "archive/remote/remote_reads.h"

#include <algorithm>
#include <cstring>

namespace qev {

RemoteReads::RemoteReads(uint64_t fileSize, uint64_t aheadEnd, const ReadShape& shape, RangeSourceFactory sources,
                         std::vector<HeldChunks> held)
    : fileSize_(fileSize),
      aheadEnd_(std::min(aheadEnd, fileSize)),
      shape_(shape),
      sources_(std::move(sources)),
      held_(std::move(held)) {
    shape_.chunkSize = std::max<uint32_t>(shape_.chunkSize, 1);
    shape_.chunksPerRequest = std::max<uint32_t>(shape_.chunksPerRequest, 1);
    shape_.connections = std::clamp<uint32_t>(shape_.connections, 1, 64);
    shape_.aheadChunks = std::max<uint32_t>(shape_.aheadChunks, 2);
    shape_.mostAheadChunks = std::max(shape_.mostAheadChunks, shape_.aheadChunks);
    reach_ = shape_.aheadChunks;
}

RemoteReads::~RemoteReads() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    fetchers_.joinAll();
}

uint64_t RemoteReads::chunkCount() const { return (fileSize_ + shape_.chunkSize - 1) / shape_.chunkSize; }

bool RemoteReads::present(uint64_t index) const {
    for (const HeldChunks& h : held_)
        if (index >= h.first && index < h.end) return true;
    return chunks_.count(index) != 0;
}

std::optional<FetchResult> RemoteReads::fault() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fault_;
}

void RemoteReads::startFetchers() {
    if (started_) return;
    started_ = true;
    for (uint32_t i = 0; i < shape_.connections; ++i) fetchers_.start([this] { fetchLoop(); });
}

void RemoteReads::makeRoom(uint64_t wanted) {
    while (chunks_.size() + wanted > cacheLimit()) {
        // The least recently used chunk that nobody holds; one read ahead and never used goes last.
        auto victim = chunks_.end();
        for (auto it = chunks_.begin(); it != chunks_.end(); ++it) {
            const Chunk& c = it->second;
            if (c.pins > 0 || (c.state != State::kReady && c.state != State::kFailed)) continue;
            auto rank = [](const Chunk& k) { return k.lastUse == 0 ? UINT64_MAX : k.lastUse; };
            if (victim == chunks_.end() || rank(c) < rank(victim->second)) victim = it;
        }
        if (victim == chunks_.end()) return;
        chunks_.erase(victim);
    }
}

void RemoteReads::queueMissing(uint64_t first, uint64_t count, uint64_t perJob, bool urgent, Why why) {
    uint64_t end = std::min(first + count, chunkCount());
    std::vector<Job> jobs;
    for (uint64_t i = first; i < end;) {
        if (present(i)) {
            ++i;
            continue;
        }
        Job job{i, 0};
        while (i < end && job.count < perJob && !present(i)) {
            Chunk& c = chunks_[i];
            c.ahead = why == Why::kAhead;
            c.expected = why == Why::kExpected;
            c.size = uint32_t(std::min<uint64_t>(shape_.chunkSize, fileSize_ - i * shape_.chunkSize));
            ++job.count;
            ++i;
        }
        jobs.push_back(job);
    }
    if (jobs.empty()) return;
    if (urgent) {
        queue_.insert(queue_.begin(), jobs.begin(), jobs.end());
    } else {
        queue_.insert(queue_.end(), jobs.begin(), jobs.end());
    }
    startFetchers();
    changed_.notify_all();
}

void RemoteReads::hurry(uint64_t index) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (index >= it->first && index < it->first + it->count) {
            Job job = *it;
            queue_.erase(it);
            queue_.push_front(job);
            return;
        }
    }
}

void RemoteReads::readAheadFrom(uint64_t next) {
    uint64_t limit = (aheadEnd_ + shape_.chunkSize - 1) / shape_.chunkSize;
    if (next >= limit) return;
    // Topped up in whole requests once less than half the reach is held or on its way.
    uint64_t held = next;
    while (held < limit && held < next + reach_ && present(held)) ++held;
    if (held >= limit || held >= next + reach_ / 2) return;
    uint64_t end = std::min<uint64_t>(limit, next + reach_);
    makeRoom(end - held);
    if (chunks_.size() + (end - held) > cacheLimit()) return;
    uint64_t perJob = std::max<uint64_t>(shape_.chunksPerRequest, reach_ / 4);
    queueMissing(held, end - held, perJob, /*urgent=*/false, Why::kAhead);
}

bool RemoteReads::read(uint64_t offset, uint8_t* destination, uint64_t count) {
    if (count == 0) return true;
    if (offset > fileSize_ || count > fileSize_ - offset) return false;
    uint64_t first = offset / shape_.chunkSize;
    uint64_t last = (offset + count - 1) / shape_.chunkSize;
    std::unique_lock<std::mutex> guard(lock_);
    if (fault_) return false;
    // Held chunks are read where they are held; asking for one here would wait forever.
    for (const HeldChunks& h : held_)
        if (first < h.end && last >= h.first) return false;
    bool sequential =
        (first > 0 && chunks_.count(first - 1) != 0) || (chunks_.count(first) != 0 && chunks_[first].ahead);
    makeRoom(last - first + 1);
    for (uint64_t i = first; i <= last; ++i)
        if (chunks_.count(i) != 0 && chunks_[i].state == State::kQueued) hurry(i);
    queueMissing(first, last - first + 1, shape_.chunksPerRequest, /*urgent=*/true, Why::kRead);
    for (uint64_t i = first; i <= last; ++i) ++chunks_[i].pins;
    if (plan_ && last + 1 >= plan_->furthest && first < plan_->end) {
        plan_->furthest = std::min(last + 1, plan_->end);
        followPlan();
    }
    // Within a run a caller said it would read, nothing is read ahead: past its end, it is.
    if (sequential && !chunks_[last].expected) readAheadFrom(last + 1);

    bool ok = true;
    for (uint64_t i = first; i <= last && ok; ++i) {
        Chunk& c = chunks_[i];
        auto arrived = [&] { return c.state == State::kReady || c.state == State::kFailed; };
        // Waiting for a chunk read ahead: the reach is too short for this server's distance.
        if (!arrived() && c.ahead) reach_ = std::min(2 * reach_, shape_.mostAheadChunks);
        changed_.wait(guard, arrived);
        if (c.state == State::kFailed) {
            ok = false;
            break;
        }
        uint64_t start = i * shape_.chunkSize;
        uint64_t from = std::max(offset, start);
        uint64_t to = std::min(offset + count, start + c.size);
        // Pinned, so no other read can evict it while it is copied outside the lock.
        guard.unlock();
        std::memcpy(destination + (from - offset), c.bytes.get() + (from - start), size_t(to - from));
        guard.lock();
        c.lastUse = ++clock_;
    }
    for (uint64_t i = first; i <= last; ++i) --chunks_[i].pins;
    return ok && !fault_;
}

void RemoteReads::followPlan() {
    uint64_t perJob = std::max<uint64_t>(shape_.chunksPerRequest, reach_ / 4);
    // Topped up in whole requests once less than half the reach is on its way.
    if (plan_->next >= plan_->furthest + reach_ / 2) return;
    while (!fault_ && plan_->next < plan_->end && plan_->next < plan_->furthest + reach_) {
        uint64_t count = std::min({perJob, plan_->end - plan_->next, plan_->furthest + reach_ - plan_->next});
        makeRoom(count);
        if (chunks_.size() + count > cacheLimit()) return;  // once reads have used what is held
        queueMissing(plan_->next, count, perJob, /*urgent=*/false, Why::kAhead);
        plan_->next += count;
    }
}

void RemoteReads::expect(uint64_t offset, uint64_t length) {
    if (offset >= fileSize_ || length == 0) return;
    length = std::min(length, fileSize_ - offset);
    uint64_t first = offset / shape_.chunkSize;
    uint64_t last = (offset + length - 1) / shape_.chunkSize;
    std::lock_guard<std::mutex> guard(lock_);
    if (fault_) return;
    if (last - first + 1 > shape_.aheadChunks) {
        // What is read through whole is worth the furthest reach from the start.
        plan_ = Plan{first, last + 1, first};
        reach_ = shape_.mostAheadChunks;
        return followPlan();
    }
    makeRoom(last - first + 1);
    queueMissing(first, last - first + 1, shape_.aheadChunks, /*urgent=*/true, Why::kExpected);
}

void RemoteReads::fetchLoop() {
    std::unique_ptr<RangeSource> source = sources_();
    std::unique_lock<std::mutex> guard(lock_);
    for (;;) {
        changed_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        Job job = queue_.front();
        queue_.pop_front();
        for (uint64_t i = job.first; i < job.first + job.count; ++i) {
            Chunk& c = chunks_[i];
            c.state = fault_ || !source ? State::kFailed : State::kFetching;
            if (!fault_ && source) c.bytes = std::make_unique_for_overwrite<uint8_t[]>(c.size);
        }
        if (!fault_ && !source) fault_ = FetchResult{FetchFault::kNetwork, "cannot make a connection"};
        if (fault_) {
            changed_.notify_all();
            continue;
        }
        guard.unlock();
        runJob(*source, job);
        guard.lock();
    }
}

void RemoteReads::runJob(RangeSource& source, const Job& job) {
    uint64_t start = job.first * shape_.chunkSize;
    uint64_t end = std::min(fileSize_, (job.first + job.count) * shape_.chunkSize);
    // Fetching chunks stay where they are: only ready or failed ones are evicted, so the
    // pointers taken here hold until each is marked ready.
    std::vector<Chunk*> targets;
    {
        std::lock_guard<std::mutex> guard(lock_);
        for (uint64_t i = job.first; i < job.first + job.count; ++i) targets.push_back(&chunks_[i]);
    }
    uint64_t filledTo = start;
    FetchResult r = source.get(start, end - start, [&](uint64_t at, const uint8_t* bytes, size_t n) {
        while (n > 0) {
            uint64_t index = at / shape_.chunkSize - job.first;
            uint64_t within = at % shape_.chunkSize;
            Chunk& c = *targets[index];
            size_t take = size_t(std::min<uint64_t>(n, c.size - within));
            std::memcpy(c.bytes.get() + within, bytes, take);
            at += take;
            bytes += take;
            n -= take;
            filledTo = at;
            if (within + take == c.size) {
                std::lock_guard<std::mutex> guard(lock_);
                c.state = State::kReady;
                changed_.notify_all();
            }
        }
    });
    std::lock_guard<std::mutex> guard(lock_);
    if (!r.ok() || filledTo != end) {
        if (!fault_) fault_ = r.ok() ? FetchResult{FetchFault::kShortBody, "the server's answer ended early"} : r;
        for (Chunk* c : targets)
            if (c->state != State::kReady) c->state = State::kFailed;
    }
    changed_.notify_all();
}

}  // namespace qev
