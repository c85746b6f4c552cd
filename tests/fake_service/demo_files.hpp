// Files made for the demo mailbox's previews: PDFs written object by object, a log and a WAV.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kw::test {

// A PDF of `pages` letter pages, each with a coloured band and "Page N of M" in Helvetica; the
// second page is 2000 x 2000 pt.
std::string demo_long_pdf(std::size_t pages);
// A one-page PDF whose page is the JPEG 2000 image (its JP2 file's bytes) over a caption line.
std::string demo_scan_pdf(std::string_view jp2, int width, int height);
// A UTF-8 log of exactly `bytes` bytes that starts with a byte-order mark.
std::string demo_log(std::size_t bytes);
// A WAV of a short tone: 8 kHz, mono, 8-bit.
std::string demo_wav();

}  // namespace kw::test
