/*
 * Builds sample files in memory: two kinds of PDF, a log and a short WAV tone. Everything is
 * computed from the arguments, so equal arguments give equal bytes. The PDF makers write object
 * bodies as strings and pass them to pdf_document, which numbers them by position; references
 * inside the bodies must therefore match the order of the list.
 */
#include "demo_files.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <vector>

namespace kw::test {
namespace {

// The document of the objects, numbered from 1 in order (the first is the catalog), with its
// cross-reference table.
std::string pdf_document(const std::vector<std::string>& objects) {
  // The four high bytes in the comment line tell tools that the file is binary.
  std::string out = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    // Taken before the object is appended, since the table must point at the first digit of its
    // number.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  // The count is one higher than the objects because entry 0 heads the free list.
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t at : offsets) {
    char line[24];
    // Each entry must be exactly 20 bytes, the trailing space and newline included, as readers
    // find entries by multiplication.
    std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
    out += line;
  }
  out += "trailer\n<</Size " + std::to_string(objects.size() + 1) + "/Root 1 0 R>>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string pdf_stream(std::string_view dictionary, std::string_view data) {
  return "<<" + std::string(dictionary) + "/Length " + std::to_string(data.size()) + ">>\nstream\n" +
         std::string(data) + "\nendstream";
}

std::string ref(std::size_t object) { return std::to_string(object) + " 0 R"; }

}  // namespace

std::string demo_long_pdf(std::size_t pages) {
  // 1 catalog, 2 page tree, 3 font, then a page and its content per page.
  std::vector<std::string> objects = {"<</Type/Catalog/Pages 2 0 R>>", "",
                                      "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>"};
  std::string kids;
  for (std::size_t p = 1; p <= pages; ++p) {
    const bool square = p == 2;
    const int w = square ? 2000 : 612;
    const int h = square ? 2000 : 792;
    // Scales the layout to the page width: on page 2 it is about 3.27, so 36 point text becomes
    // about 118.
    const double k = w / 612.0;
    char content[320];
    std::snprintf(
        content, sizeof content,
        "0.17 0.44 0.62 rg %.1f %.1f %.1f %.1f re f\n0.2 g BT /F1 %.1f Tf %.1f %.1f Td (Page %zu of %zu) Tj ET", 40 * k,
        h - 120 * k, w - 80 * k, 60 * k, 36 * k, 60 * k, h - 220 * k, p, pages);
    // Page 1 becomes object 4 with its content in 5, page 2 gets 6 and 7; the content must be
    // pushed right after its page.
    const std::size_t page_object = objects.size() + 1;
    objects.push_back("<</Type/Page/Parent 2 0 R/MediaBox[0 0 " + std::to_string(w) + " " + std::to_string(h) +
                      "]/Resources<</Font<</F1 3 0 R>>>>/Contents " + ref(page_object + 1) + ">>");
    objects.push_back(pdf_stream("", content));
    kids += ref(page_object) + " ";
  }
  // Slot 2 was held empty until the page numbers were known.
  objects[1] = "<</Type/Pages/Kids[" + kids + "]/Count " + std::to_string(pages) + ">>";
  return pdf_document(objects);
}

std::string demo_scan_pdf(std::string_view jp2, int width, int height) {
  const std::string content = "q " + std::to_string(width) + " 0 0 " + std::to_string(height) +
                              " 0 40 cm /Im0 Do Q\n0.2 g BT /F1 11 Tf 20 16 Td (Scanned receipt, 14 March) Tj ET";
  // The extra 40 units leave a strip below the image for the caption.
  const std::string box = "[0 0 " + std::to_string(width) + " " + std::to_string(height + 40) + "]";
  return pdf_document({
      "<</Type/Catalog/Pages 2 0 R>>",
      "<</Type/Pages/Kids[3 0 R]/Count 1>>",
      "<</Type/Page/Parent 2 0 R/MediaBox" + box +
          "/Resources<</Font<</F1 4 0 R>>/XObject<</Im0 5 0 R>>>>/Contents 6 0 R>>",
      "<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>",
      pdf_stream("/Type/XObject/Subtype/Image/Width " + std::to_string(width) + "/Height " + std::to_string(height) +
                     "/Filter/JPXDecode",
                 jp2),
      pdf_stream("", content),
  });
}

std::string demo_log(std::size_t bytes) {
  std::string out = "\xEF\xBB\xBF";
  for (std::size_t n = 1; out.size() < bytes; ++n) {
    char line[128];
    // One line a second: n = 86400 gives day 02 at 00:00:00, and days wrap after 28.
    std::snprintf(line, sizeof line,
                  "2026-03-%02zu %02zu:%02zu:%02zu INFO stall-tablet: sync pass %zu — 3 changes, %zu ms\n",
                  1 + n / 86400 % 28, n / 3600 % 24, n / 60 % 60, n % 60, n, 8 + n % 40);
    out += line;
  }
  // Cuts the last line, possibly inside a character, to reach the exact size.
  out.resize(bytes, '\n');
  return out;
}

std::string demo_wav() {
  constexpr std::uint32_t rate = 8000;
  constexpr std::uint32_t samples = rate * 3 / 4;
  std::string out;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The size leaves out the first 8 bytes: 44 of header plus 6000 samples gives 6036.
  u32(36 + samples);
  out += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate);  // bytes a second
  u16(1);     // block
  u16(8);     // bits
  out += "data";
  u32(samples);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const double t = static_cast<double>(i) / rate;
    // Eight-bit samples are unsigned with silence at 128, so the tone stays between 68 and 188.
    out.push_back(static_cast<char>(128 + static_cast<int>(60 * std::sin(2 * std::numbers::pi * 660 * t))));
  }
  return out;
}

}  // namespace kw::test
