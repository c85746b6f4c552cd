/*
 * Finds embedded front-end files by key, unpacks them and builds the answer for a request path.
 * serve turns the path into candidate keys, takes the first one the table contains, and adds the
 * MIME type and, for HTML, a policy joined from the configured directives and the document's
 * script hashes. The table is a set of views over data it does not own, so that data must outlive
 * it and the views it hands out.
 */
#include "core/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace kw::assets {

// The binary search needs the entries sorted by key in byte order. It gives the first key not
// below the wanted one, so equality is tested too: "/b.js" among "/a.js" and "/c.js" lands on
// "/c.js" and is a miss.
const AssetEntry* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& e, std::string_view k) { return e.key < k; });
  return it != entries_.end() && it->key == key ? &*it : nullptr;
}

std::optional<std::string> AssetTable::lookup(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  std::string out(entry->size, '\0');
  // Goes in as the room in `out` and comes back as the number of bytes written.
  std::size_t size = out.size();
  auto status =
      BrotliDecoderDecompress(entry->packed, blob_ + entry->offset, &size, reinterpret_cast<std::uint8_t*>(out.data()));
  // The stream was made by our own build from this very file; a mismatch means a broken binary.
  if (status != BROTLI_DECODER_RESULT_SUCCESS || size != entry->size) return std::nullopt;
  return out;
}

std::vector<std::string_view> AssetTable::hashes_of(std::string_view key) const {
  std::vector<std::string_view> out(global_hashes_.begin(), global_hashes_.end());
  for (const auto& doc : document_hashes_)
    if (doc.key == key) out.push_back(doc.source);
  return out;
}

std::string_view AssetTable::text(std::string_view key) const {
  for (const auto& t : texts_)
    if (t.key == key) return {reinterpret_cast<const char*>(blob_ + t.offset), t.size};
  return {};
}

namespace {

// The length test comes first because the subtraction would wrap around for a shorter text.
bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

struct MimeRow {
  std::string_view extension;
  std::string_view mime;
};
// Each extension starts with its only dot, so no row is a suffix of another and their order does
// not matter: "a.mjs" does not end in ".js". Matching is case-sensitive.
constexpr MimeRow MIME_TYPES[] = {
    {".html", "text/html"},        {".js", "text/javascript"},    {".mjs", "text/javascript"},
    {".css", "text/css"},          {".json", "application/json"}, {".woff2", "font/woff2"},
    {".woff", "font/woff"},        {".ttf", "font/ttf"},          {".webp", "image/webp"},
    {".png", "image/png"},         {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".svg", "image/svg+xml"},     {".gif", "image/gif"},         {".ico", "image/x-icon"},
    {".wasm", "application/wasm"}, {".txt", "text/plain"},        {".map", "application/json"},
};

}  // namespace

std::string_view mime_type(std::string_view key) {
  for (const auto& row : MIME_TYPES)
    if (ends_with(key, row.extension)) return row.mime;
  return "application/octet-stream";
}

// "default-src 'self'" and "script-src 'self'" with one extra source X give "default-src 'self';
// script-src 'self' X". Without a script-src directive the extra sources are left out.
std::string join_csp(std::span<const CspDirective> directives, std::span<const std::string_view> extra_script_sources) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    out += ' ';
    out += d.sources;
    if (d.name == "script-src")
      for (auto source : extra_script_sources) {
        out += ' ';
        out += source;
      }
  }
  return out;
}

Result<Served> serve(const AssetTable& table, std::string_view path, std::span<const CspDirective> csp) {
  std::string_view rest = path;
  // For "/" this already empties the path, so the next line has to test for empty again.
  if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  std::string key = rest.empty() ? std::string("/index.html") : "/" + std::string(rest);

  // "/mail/" gives "/mail", "/mail.html", "/mail/index.html" and "/index.html"; the last lets the
  // page's own routes load the main document.
  const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const auto& candidate : candidates) {
    if (!table.contains(candidate)) continue;
    auto bytes = table.lookup(candidate);
    // A file that is present but does not unpack ends the search, so no later candidate stands in
    // for it.
    if (!bytes) break;
    // The type follows the key that was found, not the path asked for: "/mail" answered by
    // "/index.html" is text/html.
    Served served{candidate, std::move(*bytes), std::string(mime_type(candidate)), std::nullopt};
    if (ends_with(candidate, ".html")) served.csp = join_csp(csp, table.hashes_of(candidate));
    return served;
  }
  return fail(ApiError::new_("asset_not_found", "asset not found: " + std::string(path)));
}

}  // namespace kw::assets
