#include "core/assets.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "core/config.hpp"

namespace kw::assets {
AssetTable fixture_table();
}

namespace {

using kw::assets::CspDirective;

std::string fixture_file(const std::string& rel) {
  std::ifstream in(std::string(KW_FIXTURE_DIST) + rel, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

const std::vector<CspDirective> CSP = {
    {"default-src", "'self'"}, {"script-src", "'self'"}, {"style-src", "'self' 'unsafe-inline'"}};

TEST(AssetTable, LookupGivesTheFilesBytesAnewAndNothingOnAMiss) {
  auto table = kw::assets::fixture_table();
  EXPECT_EQ(table.entries().size(), 6u);
  auto font = table.lookup("/fonts/Test-latin.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(*font, fixture_file("/fonts/Test-latin.woff2"));
  auto again = table.lookup("/fonts/Test-latin.woff2");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *font);
  EXPECT_NE(again->data(), font->data());                // a new buffer each time
  EXPECT_FALSE(table.lookup("fonts/Test-latin.woff2"));  // keys carry their leading "/"
  EXPECT_FALSE(table.lookup("/FONTS/Test-latin.woff2"));
  EXPECT_FALSE(table.lookup("/nothing"));
}

TEST(AssetTable, ServesByTheRequestPath) {
  auto table = kw::assets::fixture_table();
  struct Case {
    std::string path, key, mime;
    bool policy;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html", true},
      {"", "/index.html", "text/html", true},
      {"/settings", "/index.html", "text/html", true},       // the page's own routes
      {"/docs/help", "/docs/help.html", "text/html", true},  // key + ".html"
      {"/docs", "/index.html", "text/html", true},           // no /docs/index.html
      {"/docs/help.html/", "/docs/help.html", "text/html", true},
      {"/assets/style-BBBB2222.css", "/assets/style-BBBB2222.css", "text/css", false},
      {"/assets/main-AAAA1111.js", "/assets/main-AAAA1111.js", "text/javascript", false},
      {"/assets/worker-CCCC3333.mjs", "/assets/worker-CCCC3333.mjs", "text/javascript", false},
      {"/fonts/Test-latin.woff2", "/fonts/Test-latin.woff2", "font/woff2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = kw::assets::serve(table, c.path, CSP);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime, c.mime);
    EXPECT_EQ(served->csp.has_value(), c.policy);
    EXPECT_EQ(served->bytes, fixture_file(c.key));
  }
}

TEST(AssetTable, HtmlPolicyAppendsTheScriptHashesAfterTheConfiguredSources) {
  auto table = kw::assets::fixture_table();
  // One global hash per .js/.mjs file: 'sha256-' + 44 base64 characters, quoted.
  auto global = table.hashes_of("/index.html");
  ASSERT_EQ(global.size(), 2u);
  for (auto h : global) {
    EXPECT_EQ(h.size(), 53u);
    EXPECT_TRUE(h.starts_with("'sha256-"));
    EXPECT_TRUE(h.ends_with("='"));
  }
  // sha256 of "export const answer = 42;\n"
  EXPECT_NE(std::find(global.begin(), global.end(), "'sha256-ogmL2SsQv4uBbSS3VWsc6MSah50TBIkGXvEFHBfgQvY='"),
            global.end());

  auto index = kw::assets::serve(table, "/", CSP);
  ASSERT_TRUE(index && index->csp);
  EXPECT_EQ(*index->csp, "default-src 'self'; script-src 'self' " + std::string(global[0]) + " " +
                             std::string(global[1]) + "; style-src 'self' 'unsafe-inline'");
  // The inline script of help.html (and only of it) is named in its own policy.
  auto help = kw::assets::serve(table, "/docs/help.html", CSP);
  ASSERT_TRUE(help && help->csp);
  EXPECT_EQ(table.hashes_of("/docs/help.html").size(), 3u);
  EXPECT_NE(help->csp->find(std::string(table.hashes_of("/docs/help.html")[2])), std::string::npos);
  EXPECT_EQ(index->csp->find(std::string(table.hashes_of("/docs/help.html")[2])), std::string::npos);
}

TEST(AssetTable, NoIndexMeansNotFound) {
  kw::assets::AssetTable empty({}, {}, {}, {}, nullptr);
  auto served = kw::assets::serve(empty, "/x", CSP);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().message, "asset not found: /x");
}

TEST(AppTable, TheBuiltFrontEndIsEmbeddedWithItsConfiguration) {
  auto ctx = kw::config::build_context();
  ASSERT_TRUE(ctx) << ctx.error().message;
  auto index = kw::assets::serve(ctx->assets, "/", ctx->app.csp);
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<div id=\"root\">"), std::string::npos);
  // Every script the document loads is in the table, and the policy has the nine directives.
  for (const auto& e : ctx->assets.entries()) EXPECT_TRUE(ctx->assets.lookup(e.key)) << e.key;
  EXPECT_EQ(ctx->app.csp.size(), 9u);
  std::size_t scripts = 0;
  for (const auto& e : ctx->assets.entries()) scripts += e.key.ends_with(".js") || e.key.ends_with(".mjs");
  EXPECT_EQ(ctx->assets.hashes_of("/index.html").size(), scripts);
}

/** The CSP source of a script's bytes, computed here apart from the build's own. */
std::string script_hash(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[80];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// The message body frame's document is inline, so it runs under the page policy too: script-src
// admits 'self', then the frame script by the hash of its source file, then the page's scripts.
TEST(AppTable, ThePagePolicyAdmitsTheMessageFramesScriptByItsHash) {
  auto ctx = kw::config::build_context();
  ASSERT_TRUE(ctx) << ctx.error().message;
  auto index = kw::assets::serve(ctx->assets, "/", ctx->app.csp);
  ASSERT_TRUE(index && index->csp);
  std::ifstream in(KW_FRAME_SCRIPT, std::ios::binary);
  std::ostringstream frame;
  frame << in.rdbuf();
  ASSERT_FALSE(frame.str().empty());
  std::string expected = "script-src 'self' " + script_hash(frame.str());
  for (auto hash : ctx->assets.hashes_of("/index.html")) expected += " " + std::string(hash);
  const std::string& policy = *index->csp;
  auto at = policy.find("script-src ");
  ASSERT_NE(at, std::string::npos) << policy;
  EXPECT_EQ(policy.substr(at, policy.find(';', at) - at), expected);
}

}  // namespace
