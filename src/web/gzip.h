// gzip encoding of an answer body, for clients that say they accept it.
#pragma once

#include <string>
#include <string_view>

// The body in the gzip format (RFC 1952); empty if zlib fails.
std::string gzipText(std::string_view body);

// True when the request's Accept-Encoding names gzip with a non-zero weight.
bool acceptsGzip(std::string_view acceptEncoding);
