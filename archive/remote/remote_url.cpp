#include "archive/remote/remote_url.h"

#include <curl/curl.h>

namespace qev {
std::string displayUrl(const std::string& url) {
    CURLU* parsed = curl_url();
    std::string shown = "(a URL that cannot be parsed)";
    if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        for (CURLUPart part :
             {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
            curl_url_set(parsed, part, nullptr, 0);
        char* text = nullptr;
        if (curl_url_get(parsed, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
            shown = text;
            curl_free(text);
        }
    }
    curl_url_cleanup(parsed);
    return shown;
}

}  // namespace qev
