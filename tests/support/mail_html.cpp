/*
 * Builds a mail body by adding layout tables filled with random blocks until the text reaches the
 * wanted size, then closes the document. One Rng is handed by reference through block, words and
 * hex, so the order of draws is part of the result: adding, removing or moving a draw changes the
 * body a seed gives.
 */
#include "mail_html.hpp"

#include <array>
#include <string_view>

namespace kw::test {
namespace {

// A 32-bit xorshift generator. The state must not start at 0, since shifts and xors of 0 stay 0.
// From state 1 the steps give 8193, 8193 and 270369.
struct Rng {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  // Gives 0 to n - 1; n must not be 0. A draw of 270369 with n = 12 gives 9, which picks "season"
  // from WORDS.
  std::size_t below(std::size_t n) { return next() % n; }
};

constexpr std::array<std::string_view, 12> WORDS{"spring", "offer",   "members", "only",   "today",    "your",
                                                 "order",  "shipped", "new",     "season", "discover", "more"};

void words(std::string& out, Rng& rng, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out.push_back(' ');
    out.append(WORDS[rng.below(WORDS.size())]);
  }
}

void hex(std::string& out, Rng& rng, std::size_t digits) {
  static constexpr std::string_view D = "0123456789abcdef";
  for (std::size_t i = 0; i < digits; ++i) out.push_back(D[rng.below(16)]);
}

// Each case closes the tags it opens, so blocks can follow one another in any order inside a cell.
// The default takes the draw 6; a new case needs a larger bound in the switch.
void block(std::string& out, Rng& rng) {
  switch (rng.below(7)) {
    case 0:
      out.append("<p style=\"margin:0 0 12px 0;font-family:Arial,sans-serif;font-size:14px;line-height:20px\">");
      words(out, rng, 25 + rng.below(40));
      out.append(" &amp; <b>");
      words(out, rng, 3);
      out.append("</b>&nbsp;");
      words(out, rng, 10);
      out.append("</p>\n");
      break;
    case 1:
      out.append("<a href=\"https://click.news.example.com/ls/click?upn=");
      hex(out, rng, 48);
      out.append("&amp;utm_source=newsletter\" target=\"_blank\" style=\"color:#1a73e8;text-decoration:none\">");
      words(out, rng, 4);
      out.append("</a><br>\n");
      break;
    case 2:
      out.append("<img src=\"https://cdn.news.example.com/img/");
      hex(out, rng, 16);
      out.append(".jpg\" width=\"600\" height=\"200\" alt=\"");
      words(out, rng, 3);
      out.append("\" style=\"display:block;border:0\">\n");
      break;
    case 3:
      out.append("<font face=\"Verdana\" size=\"2\" color=\"#333333\"><span style=\"font-weight:bold\">");
      words(out, rng, 8);
      out.append("</span> ");
      words(out, rng, 12);
      out.append("</font><br/>\n");
      break;
    case 4:
      out.append("<ul style=\"padding-left:18px\">");
      // The bound is drawn once, in the initialiser, giving 2 to 5 items. In the condition it
      // would be drawn again on every pass.
      for (std::size_t i = 0, n = 2 + rng.below(4); i < n; ++i) {
        out.append("<li>");
        words(out, rng, 6);
        out.append("</li>");
      }
      out.append("</ul>\n");
      break;
    case 5:
      out.append("<div style=\"background:#f4f4f4 url('https://cdn.news.example.com/bg/");
      hex(out, rng, 8);
      out.append(".png') no-repeat;padding:8px\"><i>");
      words(out, rng, 10);
      out.append("</i></div>\n");
      break;
    default:
      out.append("<!--[if mso]><table><tr><td><![endif]--><h2 style=\"color:#222\">");
      words(out, rng, 5);
      out.append("</h2><!--[if mso]></td></tr></table><![endif]-->\n");
      break;
  }
}

}  // namespace

std::string newsletter_html(std::size_t bytes, std::uint32_t seed) {
  // Seed 0 would leave the generator stuck at 0, so it gets a fixed start instead.
  Rng rng{seed == 0 ? 0x9E3779B9u : seed};
  std::string out;
  out.reserve(bytes + 4096);
  out.append(
      "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Transitional//EN\">\n<html><head>"
      "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\"><title>News</title>"
      "<style type=\"text/css\">body{margin:0} .btn{background:#1a73e8} @media "
      "(max-width:600px){.col{width:100%}}</style>"
      "</head>\n<body style=\"margin:0;padding:0\" bgcolor=\"#ffffff\">\n<center>"
      "<table width=\"100%\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" bgcolor=\"#eeeeee\"><tr><td "
      "align=\"center\">\n");
  // The size is checked only between tables, so the last one is always finished and the body ends
  // somewhat over `bytes`. With `bytes` = 0 no table is added and only the outer frame remains.
  while (out.size() < bytes) {
    out.append("<table width=\"600\" cellpadding=\"0\" cellspacing=\"0\" border=\"0\" class=\"col\"><tbody><tr>");
    for (std::size_t cell = 0, cells = 1 + rng.below(2); cell < cells; ++cell) {
      out.append("<td valign=\"top\" style=\"padding:16px\" background=\"https://cdn.news.example.com/cell.png\">\n");
      for (std::size_t i = 0, n = 2 + rng.below(5); i < n; ++i) block(out, rng);
      out.append("</td>");
    }
    out.append("</tr></tbody></table>\n");
  }
  out.append("</td></tr></table></center>\n<img src=\"https://t.news.example.com/open/");
  hex(out, rng, 32);
  out.append(".gif\" width=\"1\" height=\"1\">\n</body></html>\n");
  return out;
}

}  // namespace kw::test
