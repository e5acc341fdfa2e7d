// Showing a URL without what it must keep secret.
#pragma once

#include <string>

namespace qev {

// The URL for messages and listings: without a user name, password, query or fragment,
// since presigned object-storage URLs carry their signature in the query.
std::string displayUrl(const std::string& url);

}  // namespace qev
