#include "archive/remote/remote_archive_file.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>

#include "archive/format/format.h"

namespace qev {
namespace {

// The first request asks for this much of the file's end: the footer, and for most
// archives the tables and the integrity record with it.
constexpr uint64_t kTailBytes = 1 << 20;
// Tables and integrity record larger than this together are read in chunks like blocks
// instead of held whole.
constexpr uint64_t kMaxHeldTables = 256ull << 20;

class TransferSource : public RangeSource {
public:
    TransferSource(const std::string& url, const RemoteOptions& options, const Pin& pin, std::atomic<uint64_t>* fetched,
                   std::atomic<uint64_t>* requests, const std::atomic<bool>* closing)
        : transfer_(url, options, fetched, requests, closing), pin_(pin) {}
    FetchResult get(uint64_t first, uint64_t count, const BodySink& sink) override {
        return transfer_.get(first, count, pin_, sink);
    }

private:
    HttpTransfer transfer_;
    const Pin& pin_;
};

struct Span {
    uint64_t start = UINT64_MAX;
    uint64_t end = 0;
};

// Where the tables and the integrity record lie, if the footer can be believed that far.
Span tablesOf(const ArchiveFooter& f, uint64_t fileSize) {
    Span span;
    for (const SectionRange* s : {&f.offsetSection, &f.nameSection, &f.treeSection, &f.auxSection1}) {
        if (s->size == 0) continue;
        if (s->offset > fileSize || s->size > fileSize - s->offset) return {};
        span.start = std::min(span.start, s->offset);
        span.end = std::max(span.end, s->offset + s->size);
    }
    if (span.start >= span.end || span.end - span.start > kMaxHeldTables) return {};
    return span;
}

}  // namespace

RemoteArchiveFile::RemoteArchiveFile(std::string url, const RemoteOptions& options)
    : url_(std::move(url)), options_(options) {}

RemoteArchiveFile::~RemoteArchiveFile() {
    // Transfers under way end now rather than at their timeouts.
    closing_ = true;
    reads_.reset();
}

FetchResult RemoteArchiveFile::fetchOpeningBytes() {
    HttpTransfer transfer(url_, options_, &fetched_, &requests_);
    const ReadShape shape{.connections = options_.connections};
    const uint64_t chunk = shape.chunkSize;
    Held tail;
    if (FetchResult r = transfer.getTail(kTailBytes, tail.bytes, pin_); !r.ok()) return r;
    tail.offset = pin_.size - tail.bytes.size();
    // Held bytes start and end on whole chunks, so that a chunk is either held or fetched.
    if (uint64_t cut = (chunk - tail.offset % chunk) % chunk; cut > 0 && tail.bytes.size() > cut + kFooterSize) {
        tail.bytes.erase(tail.bytes.begin(), tail.bytes.begin() + std::ptrdiff_t(cut));
        tail.offset += cut;
    }
    uint64_t aheadEnd = pin_.size;
    std::optional<Held> tables;
    if (tail.bytes.size() >= kFooterSize) {
        ArchiveFooter footer = decodeFooter(tail.bytes.data() + tail.bytes.size() - kFooterSize);
        Span span = footer.magic == kArchiveMagic ? tablesOf(footer, pin_.size) : Span{};
        const SectionRange& data = footer.dataSection;
        if (footer.magic == kArchiveMagic && data.offset <= pin_.size && data.size <= pin_.size - data.offset) {
            aheadEnd = data.offset + data.size;
        }
        // Only what the first answer did not already hold.
        span.start -= span.start % chunk;
        if (span.start < span.end && span.start < tail.offset) {
            uint64_t end = std::min(span.end + (chunk - span.end % chunk) % chunk, tail.offset);
            tables.emplace(Held{span.start, std::vector<uint8_t>(size_t(end - span.start))});
            FetchResult r =
                transfer.get(span.start, end - span.start, pin_, [&](uint64_t at, const uint8_t* bytes, size_t n) {
                    std::memcpy(tables->bytes.data() + (at - span.start), bytes, n);
                });
            if (!r.ok()) return r;
        }
    }
    if (tables) held_.push_back(std::move(*tables));
    held_.push_back(std::move(tail));
    std::vector<RemoteReads::HeldChunks> heldChunks;
    for (const Held& h : held_) {
        // A tail that could not be cut to a chunk's start (a file of a chunk or less) is
        // still read whole from memory: its first chunk is only ever read there.
        heldChunks.push_back({h.offset / chunk, (h.offset + h.bytes.size() + chunk - 1) / chunk});
    }
    reads_ = std::make_unique<RemoteReads>(
        pin_.size, aheadEnd, shape,
        [this] { return std::make_unique<TransferSource>(url_, options_, pin_, &fetched_, &requests_, &closing_); },
        std::move(heldChunks));
    return {};
}

std::unique_ptr<RemoteArchiveFile> RemoteArchiveFile::open(const std::string& url, const RemoteOptions& options,
                                                           FetchResult& fault) {
    std::unique_ptr<RemoteArchiveFile> file(new RemoteArchiveFile(url, options));
    fault = file->fetchOpeningBytes();
    if (!fault.ok()) return nullptr;
    return file;
}

bool RemoteArchiveFile::readAt(uint64_t offset, uint8_t* destination, uint32_t count) const {
    if (offset > pin_.size || count > pin_.size - offset) return false;
    uint64_t end = offset + count;
    while (offset < end) {
        // Held bytes are copied; the stretch up to the next held extent comes through the chunks.
        uint64_t next = end;
        const Held* within = nullptr;
        for (const Held& h : held_) {
            if (offset >= h.offset && offset < h.offset + h.bytes.size()) within = &h;
            if (h.offset > offset) next = std::min(next, h.offset);
        }
        if (within != nullptr) {
            uint64_t n = std::min(end, within->offset + within->bytes.size()) - offset;
            std::memcpy(destination, within->bytes.data() + (offset - within->offset), size_t(n));
            destination += n;
            offset += n;
            continue;
        }
        if (!reads_->read(offset, destination, next - offset)) return false;
        destination += next - offset;
        offset = next;
    }
    return true;
}

bool RemoteArchiveFile::changedSinceOpen() const {
    std::optional<FetchResult> fault = reads_->fault();
    return fault && fault->fault == FetchFault::kChanged;
}

std::string RemoteArchiveFile::readFault() const {
    std::optional<FetchResult> fault = reads_->fault();
    return fault ? fault->message : std::string();
}

void RemoteArchiveFile::expect(uint64_t offset, uint64_t length) const { reads_->expect(offset, length); }

}  // namespace qev

namespace qev {

std::optional<FileStatus> RemoteArchiveFile::openedStatus() const {
    FileStatus status;
    status.kind = FileKind::kFile;
    status.size = pin_.size;
    time_t seconds = pin_.lastModified.empty() ? -1 : curl_getdate(pin_.lastModified.c_str(), nullptr);
    status.modified = status.changed = status.accessed = seconds > 0 ? FileTime(seconds) * 1'000'000'000 : 0;
    return status;
}

}  // namespace qev
