// The front end inside the executable: every file of ui/dist as one brotli stream under the path
// the page asks for, with the script hashes the content security policy names. The table is
// generated at build time (tools/kw-asset-gen) and only read afterwards.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kw_base/error.hpp"

namespace kw::assets {

struct AssetEntry {
  std::string_view key;  // "/index.html", "/assets/index-….js"
  std::size_t offset;    // into the blob
  std::size_t packed;    // brotli bytes
  std::size_t size;      // unpacked bytes
};

// An inline script's hash source found in an HTML document when the table was built.
struct DocumentHash {
  std::string_view key;
  std::string_view source;
};

// A text file embedded as it is (the application configuration and capabilities).
struct EmbeddedText {
  std::string_view key;
  std::size_t offset;
  std::size_t size;
};

// What the application's URI scheme answers for one request.
struct Served {
  std::string key;
  std::string bytes;
  std::string mime;
  std::optional<std::string> csp;  // only for HTML documents
};

class AssetTable {
 public:
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> global_hashes,
             std::span<const DocumentHash> document_hashes, std::span<const EmbeddedText> texts,
             const unsigned char* blob)
      : entries_(entries),
        global_hashes_(global_hashes),
        document_hashes_(document_hashes),
        texts_(texts),
        blob_(blob) {}

  std::span<const AssetEntry> entries() const { return entries_; }
  // The unpacked bytes under exactly `key`, decompressed anew at each call; nothing on a miss.
  std::optional<std::string> lookup(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // The global hashes (one per .js/.mjs entry), then the inline-script hashes of `key`.
  std::vector<std::string_view> hashes_of(std::string_view key) const;
  // An embedded text file by its key, or empty when there is none.
  std::string_view text(std::string_view key) const;

 private:
  const AssetEntry* find(std::string_view key) const;

  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> global_hashes_;
  std::span<const DocumentHash> document_hashes_;
  std::span<const EmbeddedText> texts_;
  const unsigned char* blob_;
};

// The front end of this build (generated).
AssetTable app_table();

// The MIME type by the file's kind ("text/html", "text/javascript" for .js and .mjs, …).
std::string_view mime_type(std::string_view key);

// The request path's served key and bytes: a trailing "/" dropped, an empty path is index.html;
// then the key, the key + ".html", the key + "/index.html" and "/index.html" in this order.
// HTML carries the policy with the key's hash sources appended to script-src. A miss of all
// four fails with code "asset_not_found", "asset not found: <path>".
struct CspDirective;
Result<Served> serve(const AssetTable& table, std::string_view path, std::span<const CspDirective> csp);

// The policy text: directives in the given order as "name sources", joined with "; ", with
// `extra_script_sources` appended to script-src after its configured sources.
struct CspDirective {
  std::string name;
  std::string sources;
};
std::string join_csp(std::span<const CspDirective> directives, std::span<const std::string_view> extra_script_sources);

}  // namespace kw::assets
