#include "archive/remote/http_transfer.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace qev {

// One request's state, seen by libcurl's callbacks.
struct HttpTransfer::Exchange {
    uint64_t first = 0;  // the range asked for; for the tail, the suffix's length
    uint64_t count = 0;
    bool tail = false;         // a suffix range, whose place the answer tells
    const Pin* pin = nullptr;  // null while opening
    const BodySink* sink = nullptr;
    std::vector<uint8_t>* tailBytes = nullptr;

    ResponseHead head;
    bool headChecked = false;
    uint64_t received = 0;
    FetchResult refusal;  // set by a callback that stopped the transfer
    std::atomic<uint64_t>* fetched = nullptr;

    // A transfer stalls when no body byte arrives for this long, however many came before.
    std::chrono::milliseconds stallTimeout{0};
    std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
    bool stalled = false;
    const std::atomic<bool>* closing = nullptr;
};

namespace {

// Bytes a second below which, for twice the stall timeout, a transfer is given up.
constexpr unsigned kLeastSpeed = 1024;

void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

FetchResult refused(FetchFault fault, std::string message) { return {fault, std::move(message)}; }

// "10 s", "2.5 s".
std::string seconds(uint32_t ms) {
    std::string text = std::to_string(ms / 1000);
    if (ms % 1000 != 0) text.append(".").append(std::to_string(ms % 1000 / 100));
    return text.append(" s");
}

bool transientStatus(unsigned status) { return status == 429 || (status >= 500 && status <= 599); }

size_t onHeader(char* data, size_t size, size_t items, void* user) {
    auto* e = static_cast<HttpTransfer::Exchange*>(user);
    size_t n = size * items;
    e->head.take(std::string_view(data, n));
    return n;
}

size_t onBody(char* data, size_t size, size_t items, void* user) {
    auto* e = static_cast<HttpTransfer::Exchange*>(user);
    size_t n = size * items;
    if (!e->headChecked) {
        e->headChecked = true;
        e->refusal = e->tail ? judgeTailHead(e->head, e->count) : judgeRangeHead(e->head, e->first, e->count, *e->pin);
    }
    if (!e->refusal.ok()) return 0;
    uint64_t room = e->count;
    if (e->tail && e->head.status == 206) room = e->head.contentRange->last - e->head.contentRange->first + 1;
    if (n > room - e->received) {
        e->refusal = refused(FetchFault::kOtherBytes, "the server sent more bytes than were asked for");
        return 0;
    }
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (e->tail) {
        e->tailBytes->insert(e->tailBytes->end(), bytes, bytes + n);
    } else {
        (*e->sink)(e->first + e->received, bytes, n);
    }
    e->received += n;
    e->lastByte = std::chrono::steady_clock::now();
    if (e->fetched != nullptr) *e->fetched += n;
    return n;
}

// libcurl's own low-speed check averages over seconds of samples, so a body that stops
// after a burst would run on for several: the clock here starts again at each byte.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* e = static_cast<HttpTransfer::Exchange*>(user);
    if (e->closing != nullptr && *e->closing) return 1;
    if (std::chrono::steady_clock::now() - e->lastByte < e->stallTimeout) return 0;
    e->stalled = true;
    return 1;
}

}  // namespace

HttpTransfer::HttpTransfer(std::string url, const RemoteOptions& options, std::atomic<uint64_t>* fetched,
                           std::atomic<uint64_t>* requests, const std::atomic<bool>* closing)
    : url_(std::move(url)), options_(options), fetched_(fetched), requests_(requests), closing_(closing) {
    initialiseCurlOnce();
    CURL* h = curl_easy_init();
    handle_ = h;
    if (h == nullptr) return;
    curl_easy_setopt(h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NETRC, long(CURL_NETRC_OPTIONAL));
    // Bodies exactly as stored: a decoded body would not be the bytes of the range.
    curl_easy_setopt(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "qev/" QEV_VERSION);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(options_.connectTimeoutMs));
    // A server that trickles bytes to stay under the stall timeout ends too.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, long(kLeastSpeed));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, long(std::max<uint32_t>(1, 2 * options_.stallTimeoutMs / 1000)));
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
}

HttpTransfer::~HttpTransfer() {
    if (handle_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(handle_));
}

FetchResult HttpTransfer::perform(Exchange& e) {
    CURL* h = static_cast<CURL*>(handle_);
    if (h == nullptr) return refused(FetchFault::kNetwork, "cannot make a connection handle");
    e.fetched = fetched_;
    // Appended, not added: GCC 12 at -O3 misreads `"-" + std::string` as overlapping copies.
    std::string range = e.tail ? std::string("-").append(std::to_string(e.count))
                               : std::to_string(e.first).append("-").append(std::to_string(e.first + e.count - 1));
    curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    struct curl_slist* headers = nullptr;
    if (e.pin != nullptr && strongTag(e.pin->etag)) {
        headers = curl_slist_append(headers, std::string("If-Match: ").append(e.pin->etag).c_str());
    } else if (e.pin != nullptr && sendsIfRange(*e.pin)) {
        headers = curl_slist_append(headers, std::string("If-Range: ").append(e.pin->lastModified).c_str());
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &e);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &e);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &e);
    e.stallTimeout = std::chrono::milliseconds(options_.stallTimeoutMs);
    e.closing = closing_;
    e.lastByte = std::chrono::steady_clock::now();
    char errors[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
    if (requests_ != nullptr) ++*requests_;
    CURLcode code = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    curl_slist_free_all(headers);

    if (!e.refusal.ok()) return e.refusal;
    if (closing_ != nullptr && *closing_) return refused(FetchFault::kNetwork, "the archive was closed");
    if (e.stalled) {
        return refused(FetchFault::kTimeout,
                       std::string("the transfer stalled for ").append(seconds(options_.stallTimeoutMs)));
    }
    if (code == CURLE_OPERATION_TIMEDOUT) {
        curl_off_t connected = 0;
        curl_easy_getinfo(h, CURLINFO_CONNECT_TIME_T, &connected);
        if (connected == 0) {
            return refused(
                FetchFault::kTimeout,
                std::string("no connection to the server within ").append(seconds(options_.connectTimeoutMs)));
        }
        return refused(FetchFault::kTimeout,
                       std::string("the transfer ran below 1 KiB/s for ")
                           .append(seconds(std::max<uint32_t>(1, 2 * options_.stallTimeoutMs / 1000) * 1000)));
    }
    if (code != CURLE_OK) {
        FetchFault fault = code == CURLE_PARTIAL_FILE || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR ||
                                   code == CURLE_GOT_NOTHING || code == CURLE_COULDNT_CONNECT
                               ? FetchFault::kShortBody
                               : FetchFault::kNetwork;
        return refused(fault, errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(code));
    }
    // A head with no body at all never reached the body callback.
    if (!e.headChecked) {
        e.headChecked = true;
        FetchResult r = e.tail ? judgeTailHead(e.head, e.count) : judgeRangeHead(e.head, e.first, e.count, *e.pin);
        if (!r.ok()) return r;
    }
    uint64_t wanted = e.count;
    if (e.tail) wanted = e.head.status == 206 ? e.head.contentRange->last - e.head.contentRange->first + 1 : e.received;
    if (e.received < wanted) return refused(FetchFault::kShortBody, "the server's answer ended early");
    return {};
}

namespace {

bool worthRetrying(const FetchResult& r, unsigned status) {
    return r.fault == FetchFault::kShortBody || (r.fault == FetchFault::kStatus && transientStatus(status));
}

void backOff(unsigned attempt, const ResponseHead& head) {
    // 0.1 s, 0.4 s, 1.6 s, or what the server asked for, up to 5 s.
    auto wait = std::chrono::milliseconds(100 << (2 * std::min(attempt, 4u)));
    if (head.retryAfterSeconds) wait = std::chrono::milliseconds(std::min<uint64_t>(*head.retryAfterSeconds, 5) * 1000);
    std::this_thread::sleep_for(wait);
}

}  // namespace

FetchResult HttpTransfer::get(uint64_t first, uint64_t count, const Pin& pin, const BodySink& sink) {
    uint64_t done = 0;
    for (unsigned attempt = 0;; ++attempt) {
        Exchange e;
        e.first = first + done;
        e.count = count - done;
        e.pin = &pin;
        e.sink = &sink;
        FetchResult r = perform(e);
        done += e.received;
        if (r.ok()) return r;
        if (!worthRetrying(r, e.head.status) || attempt >= options_.retries) return r;
        // Bytes that arrived before a reset are kept; only the rest is asked for again.
        if (e.received > 0) attempt = 0;
        backOff(attempt, e.head);
    }
}

FetchResult HttpTransfer::getTail(uint64_t count, std::vector<uint8_t>& tail, Pin& pin) {
    for (unsigned attempt = 0;; ++attempt) {
        Exchange e;
        e.tail = true;
        e.count = count;
        tail.clear();
        e.tailBytes = &tail;
        FetchResult r = perform(e);
        if (r.ok()) {
            pin.size = e.head.status == 206 ? *e.head.contentRange->total : tail.size();
            pin.etag = e.head.etag;
            pin.lastModified = e.head.lastModified;
            return r;
        }
        // An empty file cannot answer a suffix range: it is a file of no bytes.
        if (e.head.status == 416) {
            tail.clear();
            pin = Pin{};
            return {};
        }
        if (!worthRetrying(r, e.head.status) || attempt >= options_.retries) return r;
        backOff(attempt, e.head);
    }
}

}  // namespace qev
