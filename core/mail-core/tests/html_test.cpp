/*
 * Pins down what sanitising a mail body, turning HTML into text and limiting open elements give
 * for fixed inputs, then sends hostile, huge and recorded inputs through the same functions. Where
 * the exact output matters it is compared byte for byte. Elsewhere the checkers in the fuzz
 * namespace judge it, and an empty string from them means that no rule was broken. Table rows
 * drive the two parameterised suites, while the limiter tests build long inputs with repeat and
 * measure the result with count. The tests share nothing but constants, so they can run in any
 * order.
 */
#include "html/html.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "html_checks.hpp"
#include "kw_base/rt.hpp"
#include "mail_core/deployment.hpp"
#include "mail_html.hpp"
#include "test_support.hpp"

namespace kw::html {
namespace {

const std::string ID = "01234567-89ab-cdef-0123-456789abcdef";
// The upper-case FEDC group is deliberate: the kw-part address built from it must come out with
// the same letter case, so a rewrite that lower-cased identifiers would fail.
const std::string PID = "fedcba98-7654-3210-FEDC-ba9876543210";
const std::string KW_PART = "kw-part://" + ID + "/" + PID;
// Ends in 24 lower-case hex digits, and the near-miss rows are cut from this string. Dropping the
// last character and adding "F" gives an upper-case digit, and substr(5) removes "https" so that
// "http" can be put before the remaining "://".
const std::string ASSET =
    "https://" + std::string(deployment::WEB_HOST) + "/v1/template-assets/tpa_0123456789abcdef01234567";
// Starts with a space so that it can be appended straight after the last attribute or after a bare
// "<a".
constexpr std::string_view REL = R"h( rel="noopener noreferrer")h";

// Builds the anchor expected for a link that keeps its href, with the address repeated as the
// title. Nothing is escaped here, so a caller passes the address as it stands in the output, for
// example with "&amp;" for an ampersand.
std::string link(const std::string& href, const std::string& text) {
  return "<a href=\"" + href + "\" target=\"_blank\" title=\"" + href + "\"" + std::string(REL) + ">" + text + "</a>";
}

// One row of the sanitiser table. The name becomes part of the test's name, so it must be unique
// and hold only letters, digits and underscores.
struct SanitizeCase {
  std::string name;
  std::string input;
  std::string html;
  // Expected count of images whose src was switched off. An image that merely loses its src, such
  // as an SVG data image, does not count.
  std::uint32_t blocked;
};

class Sanitize : public ::testing::TestWithParam<SanitizeCase> {};

// Compares the markup and the image count with the row, then runs the general policy check on the
// real output. A row whose expected markup itself broke the policy would therefore fail too.
TEST_P(Sanitize, GivesThePolicysOutput) {
  const SanitizeCase& c = GetParam();
  SanitizedHtml out = sanitize_mail_html(c.input);
  EXPECT_EQ(out.html, c.html);
  EXPECT_EQ(out.blocked_images, c.blocked);
  EXPECT_EQ(fuzz::sanitized_violation(out.html, out.blocked_images), "");
}

INSTANTIATE_TEST_SUITE_P(
    Policy, Sanitize,
    ::testing::Values(
        SanitizeCase{"empty", "", "", 0},
        SanitizeCase{"script_style_title_vanish_with_content",
                     "<p>a<script>alert(1)</script>b<style>p{}</style>c<title>t</title>d</p>", "<p>abcd</p>", 0},
        SanitizeCase{"unknown_element_keeps_its_text_and_comments_vanish", "<blink>text</blink><!-- note -->x", "textx",
                     0},
        SanitizeCase{"whole_document_gives_its_body",
                     "<!DOCTYPE html><html><head><meta charset=utf-8><link rel=stylesheet href=x.css><title>T</title>"
                     "<style>b{color:red}</style></head><body bgcolor=white><p>Hi</p></body></html>",
                     "<p>Hi</p>", 0},
        SanitizeCase{"event_handlers_and_unlisted_attributes_dropped",
                     R"h(<div onclick="x()" id="i" data-x="1" class="c" align="center">d</div>)h",
                     R"h(<div class="c" align="center">d</div>)h", 0},
        SanitizeCase{"escaping_of_text_and_values", "<p title='a\"b&lt;'>1 &lt; 2 &amp;&nbsp;&gt;</p>",
                     "<p title=\"a&quot;b&lt;\">1 &lt; 2 &amp;&nbsp;&gt;</p>", 0},
        SanitizeCase{"remote_image_switched_off", R"h(<img src="https://t.example/a.png" alt="x">)h",
                     R"h(<img data-kw-src="https://t.example/a.png" alt="x">)h", 1},
        SanitizeCase{"protocol_relative_and_upper_case_count_two",
                     R"h(<img src="//t.example/a"><img src="HTTP://T.EXAMPLE/B">)h",
                     R"h(<img data-kw-src="//t.example/a"><img data-kw-src="HTTP://T.EXAMPLE/B">)h", 2},
        SanitizeCase{"raster_data_image_kept", R"h(<img src="data:image/png;base64,iVBO">)h",
                     R"h(<img src="data:image/png;base64,iVBO">)h", 0},
        SanitizeCase{"svg_and_html_data_sources_lose_src",
                     R"h(<img src="data:image/svg+xml,&lt;svg&gt;" alt="a"><img src="data:text/html,x">)h",
                     R"h(<img alt="a"><img>)h", 0},
        SanitizeCase{"template_asset_kept", "<img src=\"" + ASSET + "\">", "<img src=\"" + ASSET + "\">", 0},
        SanitizeCase{"template_asset_upper_case_digit_blocked",
                     "<img src=\"" + ASSET.substr(0, ASSET.size() - 1) + "F\">",
                     "<img data-kw-src=\"" + ASSET.substr(0, ASSET.size() - 1) + "F\">", 1},
        SanitizeCase{"template_asset_over_http_blocked", "<img src=\"http" + ASSET.substr(5) + "\">",
                     "<img data-kw-src=\"http" + ASSET.substr(5) + "\">", 1},
        SanitizeCase{"template_asset_with_suffix_blocked", "<img src=\"" + ASSET + "?x\">",
                     "<img data-kw-src=\"" + ASSET + "?x\">", 1},
        SanitizeCase{"part_path_with_v1_and_mailbox", "<img src=\"/v1/mailbox/messages/" + ID + "/parts/" + PID + "\">",
                     "<img src=\"" + KW_PART + "\">", 0},
        SanitizeCase{"absolute_part_address_keeps_its_query",
                     "<img src=\"https://api.example.com/v1/messages/" + ID + "/parts/" + PID + "?s=1\">",
                     "<img src=\"" + KW_PART + "?s=1\">", 0},
        SanitizeCase{"bare_part_path", "<img src=\"/messages/" + ID + "/parts/" + PID + "\">",
                     "<img src=\"" + KW_PART + "\">", 0},
        SanitizeCase{"part_address_in_text_and_link",
                     "<p>see https://h.example/v1/messages/" + ID + "/parts/" + PID +
                         "</p><a href=\"/mailbox/messages/" + ID + "/parts/" + PID + "\">f</a>",
                     "<p>see " + KW_PART + "</p>" + link(KW_PART, "f"), 0},
        SanitizeCase{"td_background_passes_uncounted",
                     R"h(<table><tr><td background="https://x.example/bg.png">c</td></tr></table>)h",
                     R"h(<table><tbody><tr><td background="https://x.example/bg.png">c</td></tr></tbody></table>)h", 0},
        SanitizeCase{
            "data_and_unlisted_scheme_links_lose_href",
            R"h(<a href=" DATA:text/html,x">d</a><a href="javascript:alert(1)">j</a><a href="ftp://x/">f</a>)h",
            "<a" + std::string(REL) + ">d</a><a" + std::string(REL) + ">j</a><a" + std::string(REL) + ">f</a>", 0},
        SanitizeCase{"link_rewrite", R"h(<a href="https://e.example/?a=1&amp;b=2">x</a>)h",
                     link("https://e.example/?a=1&amp;b=2", "x"), 0},
        SanitizeCase{"link_own_target_title_and_rel_replaced",
                     R"h(<a title="t" href="https://e.example/" target="_self" rel="opener">x</a>)h",
                     R"h(<a  href="https://e.example/" target="_blank" title="https://e.example/")h" +
                         std::string(REL) + ">x</a>",
                     0},
        SanitizeCase{"link_attributes_keep_their_places", R"h(<a name="n" href="mailto:a@b.example" class="c">m</a>)h",
                     R"h(<a name="n" href="mailto:a@b.example" target="_blank" title="mailto:a@b.example" class="c")h" +
                         std::string(REL) + ">m</a>",
                     0},
        SanitizeCase{"link_without_href_gets_rel_only", R"h(<a name="top" target="_self">t</a>)h",
                     R"h(<a name="top" target="_self")h" + std::string(REL) + ">t</a>", 0},
        SanitizeCase{"style_remote_url_becomes_none",
                     R"h(<div style="background:url( https://x.example/y.png ) no-repeat">s</div>)h",
                     R"h(<div style="background:none no-repeat">s</div>)h", 0},
        SanitizeCase{"style_quoted_protocol_relative_url",
                     R"h(<div style="background-image:URL('//x.example/y.png')">s</div>)h",
                     R"h(<div style="background-image:none">s</div>)h", 0},
        SanitizeCase{"style_relative_url_stays", R"h(<div style="background:url(img/y.png)">s</div>)h",
                     R"h(<div style="background:url(img/y.png)">s</div>)h", 0},
        // The browser's reading of an address decides as well as the literal prefix test.
        SanitizeCase{"backslashes_read_as_slashes", R"h(<img src="HTTPS:\\host.example\a">)h",
                     R"h(<img data-kw-src="HTTPS:\\host.example\a">)h", 1},
        SanitizeCase{"scheme_without_slashes", R"h(<img src="https:host.example/a">)h",
                     R"h(<img data-kw-src="https:host.example/a">)h", 1},
        SanitizeCase{"tab_inside_scheme", R"h(<img src="ht&#9;tps://host.example/a">)h",
                     "<img data-kw-src=\"ht\ttps://host.example/a\">", 1},
        SanitizeCase{"slash_backslash", R"h(<img src="/\host.example/a">)h",
                     R"h(<img data-kw-src="/\host.example/a">)h", 1},
        SanitizeCase{"src_inside_another_value_cannot_steer", R"h(<img alt=" src=" src="https://x.example/a">)h",
                     R"h(<img alt=" src=" data-kw-src="https://x.example/a">)h", 1},
        SanitizeCase{"obfuscated_javascript_link",
                     R"h(<a href="java&#9;script:alert(1)">x</a><a href="&#1;javascript:1">y</a>)h",
                     "<a" + std::string(REL) + ">x</a><a" + std::string(REL) + ">y</a>", 0},
        // Text that the parser put under a dropped raw-text element stays text.
        SanitizeCase{"raw_text_elements_stay_text",
                     "<xmp><img src=x onerror=alert(1)></xmp><noembed><b>n</b></noembed><iframe><b>i</b></iframe>",
                     "&lt;img src=x onerror=alert(1)&gt;&lt;b&gt;n&lt;/b&gt;&lt;b&gt;i&lt;/b&gt;", 0},
        SanitizeCase{"cdata_text_escaped", "<svg><![CDATA[<b>&amp;</b>]]></svg>", "&lt;b&gt;&amp;amp;&lt;/b&gt;", 0},
        SanitizeCase{"pre_keeps_a_leading_line_feed", "<pre>\n\nx</pre>", "<pre>\n\nx</pre>", 0},
        SanitizeCase{"invalid_utf8_repaired", "a\xff\xc3(b", "a\xEF\xBF\xBD\xEF\xBF\xBD(b", 0}),
    [](const auto& param_info) { return param_info.param.name; });

// Calls the filter directly, without a parser around it, so the values are the decoded ones. The
// data: rule for src concerns img and not video, whereas a data: href is dropped even on a div.
// Ideographic spaces, control characters, inner line feeds and letter case do not hide the scheme.
TEST(AttributeFilter, DecidesPerAttribute) {
  using Action = AttributeVerdict::Action;
  // The literals holding \x01 are split in two because a hex escape takes every hex digit after
  // it: "\x01data" would be read as the escape \x01da followed by "ta".
  struct Case {
    std::string_view element, attribute, value;
    Action action;
    std::string_view replaced;
  } cases[] = {
      {"a", "href", "https://x.example/", Action::Keep, ""},
      {"a", "href", "\u3000 DaTa:text/html,x", Action::Drop, ""},
      {"a", "href",
       "\x01"
       "data:text/html,x",
       Action::Drop, ""},
      {"div", "href", "data:,", Action::Drop, ""},
      {"img", "src", "data:image/png;base64,AA", Action::Keep, ""},
      {"img", "src", " DATA:IMAGE/GIF;base64,AA", Action::Keep, ""},
      {"img", "src", "data:image/svg+xml,<svg/>", Action::Drop, ""},
      {"img", "src", "data:text/html,x", Action::Drop, ""},
      {"img", "src",
       "\x01"
       "data:image/svg+xml,x",
       Action::Drop, ""},
      {"img", "src", "da\nta:text/html,x", Action::Drop, ""},
      {"video", "src", "data:text/html,x", Action::Keep, ""},
      {"div", "style", "color:red", Action::Keep, ""},
      {"div", "style", "background:url(\"http://x/a\") , url(//y/b)", Action::Replace, "background:none , none"},
      {"div", "style", "background:url(cid:logo)", Action::Keep, ""},
      {"td", "background", "https://x/bg.png", Action::Keep, ""},
  };
  for (const Case& c : cases) {
    AttributeVerdict v = mail_attribute_filter(c.element, c.attribute, c.value);
    EXPECT_EQ(v.action, c.action) << c.element << " " << c.attribute << "=" << c.value;
    // The replacement text is part of the contract only for Replace. For Keep and Drop the
    // verdict's value is not looked at.
    if (c.action == Action::Replace) {
      // Both addresses in one style value must be replaced, the quoted one and the
      // protocol-relative one, with the comma and spaces between them left alone.
      EXPECT_EQ(v.value, c.replaced);
    }
  }
}

TEST(BrowserUrl, ReadsAnAddressLikeABrowser) {
  EXPECT_EQ(browser_url(" \x01"
                        "https:\\\\h\\a\t\n "),
            "https://h/a");
  // Without a scheme the backslashes still turn into slashes, which makes this a protocol-relative
  // address that would reach a remote host.
  EXPECT_EQ(browser_url("\\\\h/x"), "//h/x");
  EXPECT_EQ(browser_url("java\tscr\nipt:x\\y"), "javascript:x\\y");  // not a special scheme
  EXPECT_EQ(browser_url("\u00A0x"), "\u00A0x");                      // only C0 and space are stripped
}

// The input is already written the way the sanitiser writes it, with double quotes and no unlisted
// attributes, so sanitising and restoring must give back exactly the same bytes.
TEST(RestoreBlockedImages, GivesBackEverySource) {
  SanitizedHtml out =
      sanitize_mail_html(R"h(<img src="https://a.example/1" alt="1"><p>t</p><img src="//b.example/2">)h");
  // Stops here if nothing was switched off, since the comparison below would then pass without
  // restoring anything.
  ASSERT_EQ(out.blocked_images, 2u);
  EXPECT_EQ(restore_blocked_images(out.html),
            R"h(<img src="https://a.example/1" alt="1"><p>t</p><img src="//b.example/2">)h");
  EXPECT_EQ(restore_blocked_images("<p>no images</p>"), "<p>no images</p>");
  // The tab before the attribute name comes back as a single space, so the white space ahead of a
  // matched name is not kept.
  EXPECT_EQ(restore_blocked_images("x\tdata-kw-src=\"y"), "x src=\"y");  // not parsed: any such sequence
}

// Known ways to make a page run script. After sanitising, the output is parsed again and must
// hold no element, attribute or address outside the policy.
TEST(Sanitize, KnownScriptVectorsComeOutInert) {
  // The exact output is not fixed for these, so a change in how a vector is flattened is fine as
  // long as the policy check still finds nothing. They cover encoded schemes, event handlers,
  // foreign content, raw-text elements and broken nesting.
  const std::vector<std::string> vectors = {
      "<img src=x onerror=alert(1)>",
      "<body onload=alert(1)>x",
      "<a href=\"javascript:alert(1)\">x</a>",
      "<a href=\"JaVaScRiPt:alert(1)\">x</a>",
      "<a href=\"&#106;&#97;&#118;&#97;&#115;&#99;&#114;&#105;&#112;&#116;&#58;alert(1)\">x</a>",
      "<a href=\"&#x6A;avascript&colon;alert(1)\">x</a>",
      "<a href=\"java&#x09;script:alert(1)\">x</a>",
      "<a href=\"java&NewLine;script:alert(1)\">x</a>",
      "<a href=\" &#14; javascript:alert(1)\">x</a>",
      "<a href=\"vbscript:msgbox(1)\">x</a>",
      "<a href=\"VBScript&#58;msgbox(1)\">x</a>",
      "<a href=\"data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==\">x</a>",
      "<a href=\"https://ok.example/\" onmouseover=\"alert(1)\">x</a>",
      "<svg onload=alert(1)><script>alert(1)</script></svg>",
      "<svg><a xlink:href=\"javascript:alert(1)\"><text>x</text></a></svg>",
      "<svg><animate attributeName=href to=javascript:alert(1) /><a><text>x</text></a></svg>",
      "<math><mtext><table><mglyph><style><img src=x onerror=alert(1)>",
      "<math href=\"javascript:alert(1)\">x</math>",
      "<math><maction actiontype=statusline xlink:href=javascript:alert(1)>x</maction></math>",
      "<form action=\"javascript:alert(1)\"><input type=submit></form>",
      "<button formaction=\"javascript:alert(1)\">x</button>",
      "<isindex action=javascript:alert(1)>",
      "<meta http-equiv=\"refresh\" content=\"0;url=javascript:alert(1)\">",
      "<base href=\"javascript:alert(1)//\"><a href=x>x</a>",
      "<img srcset=\"x 1x, javascript:alert(1) 2x\">",
      "<picture><source srcset=\"https://x.example/a.png\"><img src=\"https://x.example/b.png\"></picture>",
      "<iframe src=\"javascript:alert(1)\"></iframe>",
      "<iframe srcdoc=\"<script>alert(1)</script>\"></iframe>",
      "<object data=\"javascript:alert(1)\"></object><embed src=\"javascript:alert(1)\">",
      "<link rel=import href=x><video><source onerror=alert(1)></video>",
      "<details open ontoggle=alert(1)>x</details>",
      "<select><option><iframe src=javascript:alert(1)>",
      "<noscript><p title=\"</noscript><img src=x onerror=alert(1)>\">",
      "<xmp><script>alert(1)</script></xmp>",
      "<noembed><img src=x onerror=alert(1)></noembed>",
      "<noframes><img src=x onerror=alert(1)></noframes>",
      "<textarea><script>alert(1)</script></textarea>",
      "<plaintext><script>alert(1)</script>",
      "<style><img src=x onerror=alert(1)></style>",
      "<title><img src=x onerror=alert(1)></title>",
      "<template><script>alert(1)</script><img src=x onerror=alert(1)></template>",
      "<scr<script>ipt>alert(1)</script>",
      "<<script>script>alert(1)<</script>/script>",
      "<img src=\"x\" onerror=\"alert(1)\"",
      "<div <img src=x onerror=alert(1)>>",
      "<![CDATA[<script>alert(1)</script>]]>",
      "<svg><![CDATA[</svg><img src=x onerror=alert(1)>]]></svg>",
      "<!--><img src=x onerror=alert(1)>-->",
      "<!-- --!><img src=x onerror=alert(1)> -->",
      "</p><p title=\"a</p><script>alert(1)</script>\">",
      "<a href=\"http://x.example/\"><a href=\"javascript:alert(1)\">nested</a></a>",
      "<img src=\"javascript:alert(1)\"><img src=\"vbscript:x\">",
      "<div style=\"x:expression(alert(1))\" onfocus=alert(1) tabindex=1>",
      "<table><tr><td><b><i><u><div><table><form><b><a href=javascript:1>deep",
      "<p><svg><p><style><img src=x onerror=alert(1)></style></svg>",
      "<svg></p><style><a id=\"</style><img src=1 onerror=alert(1)>\">",
      "<math><mi><svg><mtext><mglyph><style><img src=x onerror=alert(1)>",
  };
  for (const std::string& v : vectors) {
    SanitizedHtml out = sanitize_mail_html(v);
    // The image count goes in with the markup so that the checker can compare the two. Both input
    // and output are printed on failure, because the output shows which part got through.
    EXPECT_EQ(fuzz::sanitized_violation(out.html, out.blocked_images), "") << v << "\n -> " << out.html;
    // The same body, sanitised again, is still sound (the output is itself hostile input).
    SanitizedHtml again = sanitize_mail_html(out.html);
    EXPECT_EQ(fuzz::sanitized_violation(again.html, again.blocked_images), "") << v;
  }
}

// One row of the text table; as with the sanitiser rows, the name must be usable as a test name.
struct TextCase {
  std::string name, input, text;
};

class HtmlToText : public ::testing::TestWithParam<TextCase> {};

// The second check is given the row's expected text and not the function's result, so it also
// guards the table against an expectation that breaks the general rules.
TEST_P(HtmlToText, FollowsThePatterns) {
  EXPECT_EQ(html_to_text(GetParam().input), GetParam().text);
  EXPECT_EQ(fuzz::text_violation(GetParam().input, GetParam().text), "");
}

// The conversion works on patterns and not on parsed markup, and several rows fix the surprising
// results. In "1 < 2 and 3 > 2" everything from "<" to ">" counts as a tag, leaving "1", two
// spaces and "2". "&amp;lt;" first becomes "&lt;" and then "<", because the ampersand is decoded
// before the others. A br with an attribute gives no line break, and script content stays as text.
INSTANTIATE_TEST_SUITE_P(
    Cases, HtmlToText,
    ::testing::Values(
        TextCase{"empty", "", ""}, TextCase{"paragraphs", "<p>a</p><p>b</p>", "a\nb\n"},
        TextCase{"line_breaks", "a<br>b<BR/>c<br />d", "a\nb\nc\nd"},
        TextCase{"br_with_attribute_is_just_removed", "a<br class=\"x\">b", "ab"},
        TextCase{"cells_not_separated", "<table><tr><td>a</td><td>b</td></tr></table>", "ab\n"},
        TextCase{"upper_case_block_ends_and_no_h7", "<P>x</P><DIV>y</DIV><h6>h</h6><h7>z</h7>", "x\ny\nh\nz"},
        TextCase{"amp_decoded_before_lt", "&amp;lt;", "<"},
        TextCase{"six_entities_in_order", "&nbsp;&amp;&lt;&gt;&quot;&#39;", " &<>\"'"},
        TextCase{"other_entities_stay", "&#160;&copy;&#x27;", "&#160;&copy;&#x27;"},
        TextCase{"lone_lt_stays", "a < b", "a < b"}, TextCase{"comparison_removed_as_a_tag", "1 < 2 and 3 > 2", "1  2"},
        TextCase{"empty_angle_pair_stays", "a<>b", "a<>b"},
        TextCase{"script_and_style_content_stays", "<script>var x;</script><style>p{}</style>", "var x;p{}"},
        TextCase{"source_line_breaks_stay", "a\n\n<b>b</b>\r\n", "a\n\nb\r\n"},
        TextCase{"tag_spanning_lines", "a<span\nclass=x>b</span>", "ab"}),
    [](const auto& param_info) { return param_info.param.name; });

// An empty result means that the body needs no change. These inputs must all give it, since a
// limiter that fired on normal mail would alter messages people really receive.
TEST(LimitOpenElements, LeavesOrdinaryMailAlone) {
  for (std::size_t size : {2'000u, 20'000u, 100'000u, 500'000u}) {
    for (std::uint32_t seed : {1u, 2u, 3u}) {
      EXPECT_FALSE(limit_open_elements(test::newsletter_html(size, seed))) << size << " seed " << seed;
    }
  }
  // Sloppy markup that closes little: unclosed cells, items, paragraphs and fonts in cells.
  std::string sloppy = "<table>";
  // Each row leaves its cells, paragraphs and fonts without end tags. A pass that simply added up
  // start tags would see thousands open after 3000 rows, so it has to apply the parser's implied
  // closings, such as a new tr ending the row before it.
  for (int i = 0; i < 3000; ++i) sloppy += "<tr><td><font size=2>cell<td><p>para<p>more<ul><li>a<li>b</ul>";
  sloppy += "</table>";
  EXPECT_FALSE(limit_open_elements(sloppy));
}

// Steps forward one character after each hit, so overlapping matches count: "aa" is found twice in
// "aaa". The tags and markers searched for here cannot overlap themselves.
std::size_t count(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Reserves the full size first, because some callers ask for a million copies.
std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  out.reserve(unit.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// Past a limit the start tag is removed but the text after it stays, so no words of the message
// are lost.
TEST(LimitOpenElements, DropsStartTagsPastTheLimitsAndKeepsTheirText) {
  std::string deep = repeat("<div>x", 5000);
  std::optional<std::string> limited = limit_open_elements(deep);
  ASSERT_TRUE(limited);
  // Exactly the limit must survive, neither one more nor one fewer, so the first tags are kept and
  // the later ones dropped.
  EXPECT_EQ(count(*limited, "<div>"), MAX_OPEN_ELEMENTS);
  EXPECT_EQ(count(*limited, "x"), 5000u);

  std::string formatting;
  // Each b gets its own attribute value because an HTML parser keeps at most three identical
  // formatting elements in its list. With plain b tags the list would never grow long enough to
  // reach the limit.
  for (int i = 0; i < 200; ++i) formatting += "<b a=" + std::to_string(i) + ">y";
  limited = limit_open_elements(formatting);
  ASSERT_TRUE(limited);
  EXPECT_EQ(count(*limited, "<b "), MAX_OPEN_FORMATTING);

  // Closed elements free their places again.
  EXPECT_FALSE(limit_open_elements(repeat("<div><b>x</b></div>", 100'000)));
}

// Attributes beyond the limit are cut from the end of the tag. Repeated html and body tags are a
// second way to pile them up, because the parser merges their new attributes into the element that
// is already open.
TEST(LimitOpenElements, CutsAttributesPastTheLimitAndRepeatedDocumentTags) {
  std::string many = "<svg><g";
  for (int i = 0; i < 300; ++i) many += " a" + std::to_string(i) + "=\"v\"";
  many += "/><text>t</text></svg>";
  std::optional<std::string> limited = limit_open_elements(many);
  ASSERT_TRUE(limited);
  EXPECT_EQ(count(*limited, "=\"v\""), MAX_ATTRIBUTES);
  // Names run from a0 upwards, so the last one kept has the number MAX_ATTRIBUTES - 1. The space
  // after it in the search text shows that the cut left a clean boundary.
  EXPECT_NE(limited->find(" a" + std::to_string(MAX_ATTRIBUTES - 1) + "=\"v\" "), std::string::npos);
  EXPECT_NE(limited->find(" /><text>"), std::string::npos);  // still self-closing

  limited = limit_open_elements("<html a=1><body b=2>x<html c=3><body d=4><head><frameset>y");
  ASSERT_TRUE(limited);
  // The second html and body tags vanish whole, while the head and frameset tags pass even though
  // they are out of place.
  EXPECT_EQ(*limited, "<html a=1><body b=2>x<head><frameset>y");
}

TEST(LimitOpenElements, ADroppedTagCannotJoinItsNeighboursIntoANewTag) {
  // "<" + a dropped "<div>" + "div>" must not become a "<div>" the model never saw.
  std::string body = repeat("<div>", 1000) + repeat("<<div>div>", 1000);
  std::optional<std::string> limited = limit_open_elements(body);
  ASSERT_TRUE(limited);
  // This number is written out and relies on the first thousand divs filling the limit exactly, so
  // it has to follow any change to MAX_OPEN_ELEMENTS.
  EXPECT_EQ(count(*limited, "<div>"), 1000u);
  // Running the pass over its own output must change nothing, which shows that no new tag appeared
  // and that what is left fits the limits.
  EXPECT_FALSE(limit_open_elements(*limited));
}

TEST(LimitOpenElements, RawTextAndCommentsHideNoTags) {
  // Markup inside raw text and comments is text to the parser: it is not counted...
  EXPECT_FALSE(limit_open_elements("<textarea>" + repeat("<div>", 3000) + "</textarea>"));
  EXPECT_FALSE(limit_open_elements("<!--" + repeat("<div>", 3000) + "-->"));
  // ...but inside foreign content style is markup, and an early comment end ends the comment.
  EXPECT_TRUE(limit_open_elements("<svg><style>" + repeat("<g>", 3000)));
  // An HTML parser reads "<!-->" as a complete, empty comment, so the 3000 divs after it are real
  // elements.
  EXPECT_TRUE(limit_open_elements("<!-->" + repeat("<div>", 3000)));
  EXPECT_TRUE(limit_open_elements("<!-- --!>" + repeat("<div>", 3000)));
}

// Whatever context comes first, the parser never builds deeper than the limit from what the pass
// lets through (the table elements it adds around rows and cells are counted too).
TEST(LimitOpenElements, NoContextLetsNestingPastTheLimit) {
  // The same tag reads differently depending on what is around it. style holds raw text in HTML
  // but markup inside svg; under a MathML mi it is raw text again; and a p start tag leaves svg
  // altogether. "<![CDATA[>" opens character data in svg, where the ">" does not end it. If the
  // pass misjudged one of these, it would count too few open elements.
  for (std::string prefix :
       {"", "<svg><style>", "<table><tr><td><svg><td><style>", "<table><tr><td><svg><td><xmp>", "<math><mi><style>",
        "<math><mi><xmp>", "<svg><title>", "<svg><textarea>", "<noscript>", "<template>", "<select><option>",
        "<svg><p><style>", "<!-- --!>", "<!-->", "<svg><![CDATA[>", "<xmp></xmp>", "<svg><foreignObject><iframe>"}) {
    // The units also differ in what the parser adds by itself: "<table><td>" is two tags but opens
    // four elements, since a tbody and a tr are put in between.
    for (std::string unit : {"<div>x", "<table><td>", "<tr>", "<b><i>", "<svg>", "<ul><li>"}) {
      EXPECT_EQ(fuzz::nesting_violation(prefix + repeat(unit, 3000)), "") << prefix << " " << unit;
    }
  }
  // Outside a table the parser ignores the start tags of cells, rows and sections: the formatting
  // elements after one stay open and listed when the next one comes.
  for (std::string stray : {"<td>", "<th>", "<tr>", "<tbody>"}) {
    std::string prefix = stray;
    // Thirty distinct b elements stand between the two stray tags. A count that let the second
    // stray tag close everything since the first would be thirty too low for all that follows.
    for (int i = 0; i < 30; ++i) prefix += "<b a=" + std::to_string(i) + ">";
    prefix += stray;
    EXPECT_EQ(fuzz::nesting_violation(prefix + repeat("<table><td>", 3000)), "") << stray;
  }
  // A second link closing the first across open blocks leaves a copy of the first around what
  // follows, though off the parser's stack.
  EXPECT_EQ(fuzz::nesting_violation("<b>" + repeat(repeat("<div>x", 10) + "<a>b</b></p>x", 300)), "");
}

// Runs the job on a worker-pool thread (the default 8 MiB stack) and waits for it.
void on_worker(const std::function<void()>& job) {
  rt::WorkerPool pool("html-test");
  std::promise<void> done;
  // Capturing by reference is fine because the function does not return until the job has
  // finished, so the job and the variables it writes to outlive its run.
  pool.submit([&] {
    job();
    done.set_value();
  });
  // Waiting on the future also makes the job's writes visible here, so callers can read their
  // results without a lock.
  done.get_future().get();
}

// Guards against recursion that runs out of stack and against work that grows with the square of
// the input. There is no time limit in the code, so a slow case shows up as a test that hangs or
// crawls.
TEST(Sanitize, CraftedBodiesFinishOnAWorkerThread) {
  struct Body {
    std::string name;
    // A function rather than a string, so that each large body is built only when its turn comes
    // and freed before the next one.
    std::function<std::string()> make;
  };
  const std::vector<Body> bodies = {
      {"a million nested inline elements", [] { return repeat("<span>", 1'000'000) + "deep"; }},
      {"a million nested formatting elements", [] { return repeat("<b>", 1'000'000) + "deep"; }},
      {"100,000 nested divs", [] { return repeat("<div>", 100'000) + "deep"; }},
      {"100 distinct open b then paragraphs",
       [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "<b a=" + std::to_string(i) + ">";
         return s + repeat("<p>x", 25'000);
       }},
      {"b then an unmatched p end, repeated", [] { return repeat("<b>x</p>", 100'000); }},
      {"nested tables", [] { return repeat("<table><tr><td>", 50'000); }},
      {"foreign content nesting", [] { return repeat("<svg><foreignObject><math><mi>x", 30'000); }},
      {"unclosed anchors", [] { return repeat("<a href=x>", 200'000); }},
      {"style with url( repeated", [] { return "<div style=\"" + repeat("url(//", 100'000) + "\">x</div>"; }},
      {"a tag with 40,000 attributes",
       [] {
         std::string s = "<b";
         // The names must differ, because an HTML parser throws away a repeated attribute name and
         // a single one would remain.
         for (int i = 0; i < 40'000; ++i) s += " a" + std::to_string(i);
         return s + ">x";
       }},
      {"600 html tags with 50 attributes each",
       [] {
         std::string s;
         for (int j = 0; j < 600; ++j) {
           s += "<html";
           // The tag number is part of the name, so no two tags share an attribute. Merging them
           // into one html element would add up to 600 times 50, or 30,000 attributes.
           for (int i = 0; i < 50; ++i) s += " a" + std::to_string(j) + "_" + std::to_string(i);
           s += ">";
         }
         return s + "x";
       }},
      {"a ten megabyte newsletter", [] { return test::newsletter_html(10 * 1024 * 1024, 7); }},
  };
  for (const Body& body : bodies) {
    SCOPED_TRACE(body.name);
    const std::string input = body.make();
    SanitizedHtml out;
    // The body is built on the test's own thread, so only the sanitising runs on the worker's
    // stack.
    on_worker([&] { out = sanitize_mail_html(input); });
    EXPECT_FALSE(out.html.empty());
    // Output of two million bytes or more is only required to exist; parsing it again for the
    // policy check is left out.
    if (out.html.size() < 2'000'000) {
      EXPECT_EQ(fuzz::sanitized_violation(out.html, out.blocked_images), "");
    }
  }
  std::string text;
  // No ">" occurs anywhere, so nothing forms a tag and each "<" starts a search that fails. All
  // 1,000,000 signs and the 100,000 four-character pieces stay, which gives the 1,400,000 below.
  on_worker([&] { text = html_to_text(repeat("<", 1'000'000) + repeat("<br ", 100'000)); });
  EXPECT_EQ(text.size(), 1'400'000u);
}

// The regression corpus of the fuzz targets, replayed through the same checks.
TEST(FuzzCorpus, Replays) {
  const std::filesystem::path root = KW_FUZZ_CORPUS_DIR;
  std::size_t files = 0;
  for (const char* target : {"html", "html_text"}) {
    // A target without a directory is skipped, so either half of the corpus may be absent.
    if (!std::filesystem::exists(root / target)) continue;
    for (const auto& entry : std::filesystem::directory_iterator(root / target)) {
      const std::string input = test::read_file(entry.path());
      ++files;
      // The html inputs go through two checks, one on the sanitised output and one on how deep the
      // raw input can nest. The others are checked against the text made from them.
      if (std::string_view(target) == "html") {
        SanitizedHtml out = sanitize_mail_html(input);
        EXPECT_EQ(fuzz::sanitized_violation(out.html, out.blocked_images), "") << entry.path();
        EXPECT_EQ(fuzz::nesting_violation(input), "") << entry.path();
      } else {
        EXPECT_EQ(fuzz::text_violation(input, html_to_text(input)), "") << entry.path();
      }
    }
  }
  // Without this a wrong or empty directory would pass, having checked nothing.
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace kw::html
