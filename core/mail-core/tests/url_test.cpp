/*
 * Runs a table of URLs through the parser and compares each serialised result with the expected
 * text, or with no value where the input must be refused. Rows are independent and need no shared
 * state, so a new rule is covered by adding a row under the matching group.
 */
#include "url/url.hpp"

#include <gtest/gtest.h>

namespace kw::url {
namespace {

// What a browser's `new URL(input).href` gives; none where it throws.
TEST(UrlHref, SerialisesAsABrowserDoes) {
  struct Case {
    std::string input;
    // An empty optional means the input is refused, which differs from a URL that serialises to
    // some text.
    std::optional<std::string> href;
  };
  const std::vector<Case> cases = {
      // Scheme and host lower-cased, an empty path as "/", default ports dropped.
      {"HTTPS://Example.COM", "https://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"http://example.com:80", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"https://example.com:80/", "https://example.com:80/"},
      {"http://example.com:/", "http://example.com/"},
      {"ws://a:80/", "ws://a/"},
      {"wss://a:443", "wss://a/"},
      {"ftp://a:21/", "ftp://a/"},
      {"http://EXAMPLE.com./", "http://example.com./"},
      {"http://a_b.example/", "http://a_b.example/"},
      {"http://ex%41mple.com/", "http://example.com/"},
      // IPv4 in every form the standard reads.
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://1.2.3.4./", "http://1.2.3.4/"},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://192.168.0.257/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://example.1/", std::nullopt},
      {"http://0x100000000/", std::nullopt},
      {"http://4294967296/", std::nullopt},
      {"http://08/", std::nullopt},
      // Bracketed IPv6, compressed.
      {"http://[::1]/", "http://[::1]/"},
      {"http://[0:0:0:0:0:0:0:1]:8080/", "http://[::1]:8080/"},
      {"http://[2001:DB8:0:0:1:0:0:1]/", "http://[2001:db8::1:0:0:1]/"},
      {"http://[::ffff:192.168.0.1]/", "http://[::ffff:c0a8:1]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[1:2:3:4:5:6:7:8:9]/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[::1.2.3]/", std::nullopt},
      // IDNA to punycode.
      {"https://bücher.example/", "https://xn--bcher-kva.example/"},
      {"https://BÜCHER.example/", "https://xn--bcher-kva.example/"},
      {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/"},
      {"https://ｅｘａｍｐｌｅ.com/", "https://example.com/"},
      {"http://a%zz/", std::nullopt},
      {"http://a<b/", std::nullopt},
      // Dot segments.
      {"https://a/b/../c", "https://a/c"},
      {"https://a/b/./c/.", "https://a/b/c/"},
      {"https://a/b/%2E%2e/c", "https://a/c"},
      {"https://a/..", "https://a/"},
      // "\" as "/" in special schemes, however many slashes.
      {"https:\\\\evil.example\\x", "https://evil.example/x"},
      {"https:evil.example/x", "https://evil.example/x"},
      {"https:///evil.example", "https://evil.example/"},
      {"ws:\\\\a\\b", "ws://a/b"},
      // The percent-encode sets of path, query and fragment: blanks and quotes.
      {"http://a/b c\"d<e>f`g{h}i^j'k", "http://a/b%20c%22d%3Ce%3Ef%60g%7Bh%7Di%5Ej'k"},
      {"http://a/?q=b c\"d'e<f>`{", "http://a/?q=b%20c%22d%27e%3Cf%3E`{"},
      {"http://a/#f g\"h`i<j>'", "http://a/#f%20g%22h%60i%3Cj%3E'"},
      {"http://a/?x=\\y#z\\", "http://a/?x=\\y#z\\"},
      {"http://a/ü?ü#ü", "http://a/%C3%BC?%C3%BC#%C3%BC"},
      {"http://a.b/c?", "http://a.b/c?"},
      {"http://a#", "http://a/#"},
      // What a browser ignores.
      {"  https://a/\t\nb \x01", "https://a/b"},
      // User info.
      {"http://user:pa ss@a/", "http://user:pa%20ss@a/"},
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://@a/", "http://a/"},
      {"http://a@/", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://a:b/", std::nullopt},
      {"http://a:65536/", std::nullopt},
      {"http:", std::nullopt},
      {"http://", std::nullopt},
      // Other schemes: opaque paths and hosts kept as written.
      {"mailto:Someone@Example.COM", "mailto:Someone@Example.COM"},
      {"MAILTO:a b", "mailto:a b"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"sc://Host/a b?c d'#e f", "sc://Host/a%20b?c%20d'#e%20f"},
      {"sc://h", "sc://h"},
      {"sc:/a/../b", "sc:/b"},
      {"sc:/.//p", "sc:/.//p"},
      {"sc://a\\b/", std::nullopt},
      // File URLs.
      {"file:///C|/x", "file:///C:/x"},
      {"file://C:/x/../..", "file:///C:/"},
      {"file://localhost/etc", "file:///etc"},
      {"file:/etc/../x", "file:///x"},
      {"file://Server/share", "file://server/share"},
      // Not absolute.
      {"/relative", std::nullopt},
      {"example.com/x", std::nullopt},
      {"//a/b", std::nullopt},
      {"1http://a", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(href(c.input), c.href) << c.input;
}

}  // namespace
}  // namespace kw::url
