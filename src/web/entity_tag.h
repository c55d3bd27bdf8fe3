// Entity tags: what a client that holds an answer sends back in
// If-None-Match so that an unchanged answer costs a 304 and no body.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

// A strong tag for the content: the first 128 bits of its SHA-256 in hex,
// in double quotes.
std::string entityTag(std::string_view content);

// The tag of the same content in another representation (its gzip form):
// a strong tag names one representation only.
std::string entityTagOf(std::string_view tag, std::string_view representation);

// True when an If-None-Match value names one of the tags or is "*". Tags are
// compared weakly, as If-None-Match asks: a "W/" in front does not count.
bool ifNoneMatch(std::string_view header, std::initializer_list<std::string_view> tags);
