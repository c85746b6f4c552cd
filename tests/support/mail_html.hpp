// Generated HTML mail bodies for the sanitiser's tests and benchmark.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kw::test {

// A newsletter-shaped body of about `bytes` bytes: a document with head and style, nested layout
// tables, font and span runs, tracked links, remote and inline images, lists and entities, as
// bulk senders write them. The same seed gives the same body.
std::string newsletter_html(std::size_t bytes, std::uint32_t seed);

}  // namespace kw::test
