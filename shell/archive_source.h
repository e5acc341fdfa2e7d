// The archive a program was named: a path, or an http:// or https:// URL read by range
// requests. Every reading program but qev-tool takes either.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "archive/read/archive_file.h"

namespace qev {

struct NamedSource {
    std::unique_ptr<ArchiveFile> file;  // null when it could not be opened
    // Why a URL could not be read ("the server ignores range requests"); empty for a path,
    // whose failure the system's error tells.
    std::string fault;
};

NamedSource openNamedSource(const std::string& name);

// The name for messages and reports: a URL without its credentials, query or fragment.
std::string shownName(const std::string& name);

// Whether `name` is read remotely.
bool isRemoteName(std::string_view name);

// The last name of a URL's path, as it is spelled there: "games.qev" of
// "https://host/titles/games.qev?X-Sig=...".
std::string remoteFileName(const std::string& url);

// "Error: Cannot read URL: " opens the line for a source that failed for its transport.
inline constexpr std::string_view kCannotRead = "Error: Cannot read ";

}  // namespace qev
