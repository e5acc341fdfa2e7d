#include "shell/archive_source.h"

#include "system/text.h"

#ifdef QEV_REMOTE
#include "archive/remote/remote_archive_file.h"
#include "archive/remote/remote_url.h"
#endif

namespace qev {

bool isRemoteName(std::string_view name) {
    constexpr std::string_view kSchemes[] = {"http://", "https://"};
    for (std::string_view scheme : kSchemes) {
        if (name.size() < scheme.size()) continue;
        bool same = true;
        for (size_t i = 0; i < scheme.size() && same; ++i) same = (name[i] | 0x20) == scheme[i];
        if (same) return true;
    }
    return false;
}

std::string remoteFileName(const std::string& url) {
    size_t host = url.find("//");
    std::string path = url.substr(0, url.find_first_of("?#"));
    size_t start = host == std::string::npos ? 0 : path.find('/', host + 2);
    if (start == std::string::npos) return "";
    path.erase(0, start);
    while (!path.empty() && path.back() == '/') path.pop_back();
    return path.substr(path.rfind('/') + 1);
}

#ifdef QEV_REMOTE

NamedSource openNamedSource(const std::string& name) {
    if (!isRemoteName(name)) return {openArchiveFile(pathFromUtf8(name)), {}};
    FetchResult fault;
    std::unique_ptr<ArchiveFile> file = RemoteArchiveFile::open(name, RemoteOptions{}, fault);
    return {std::move(file), fault.message};
}

std::string shownName(const std::string& name) { return isRemoteName(name) ? displayUrl(name) : name; }

#else

NamedSource openNamedSource(const std::string& name) {
    if (!isRemoteName(name)) return {openArchiveFile(pathFromUtf8(name)), {}};
    return {nullptr, "this build reads no URLs (it was made without libcurl)"};
}

std::string shownName(const std::string& name) {
    // Without a URL parser, everything after the scheme's host is left out.
    if (!isRemoteName(name)) return name;
    size_t host = name.find("//") + 2;
    size_t end = name.find_first_of("/?#", host);
    std::string authority = name.substr(host, end == std::string::npos ? std::string::npos : end - host);
    if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
    return name.substr(0, host) + authority + "/...";
}

#endif

}  // namespace qev
