// Build-time generator of the shell's embedded data: every file of a folder (the front end's
// build output) compressed with brotli, plus named text files (the application configuration),
// written as one binary blob and a C++ source that indexes it. The program carries the blob via
// `.incbin`, so compiling the index stays fast however large the front end grows.
//
//   kw-asset-gen --name NAME --dist DIR --out FILE.cpp --blob FILE.bin [--text KEY=PATH]...
//
// The source defines `kw::assets::NAME()` (an AssetTable over the blob) and, for each --text,
// the table's text under KEY.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string brotli(const std::string& data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) size = data.size() + 1024;
  std::string out(size, '\0');
  if (!BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data())))
    throw std::runtime_error("brotli failed");
  out.resize(size);
  return out;
}

// "'sha256-<base64>'" of the bytes: a script source of a content security policy.
std::string hash_source(const std::string& data) {
  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, 32);
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), n) + "'";
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The inline scripts of an HTML document: <script> elements without a src attribute. The
// front end's documents are our own build output, so a plain scan serves.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> found;
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    std::size_t tag_end = low.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = low.substr(pos, tag_end - pos);
    std::size_t close = low.find("</script", tag_end);
    if (close == std::string::npos) break;
    bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                   tag.find("\nsrc=") != std::string::npos;
    std::string body = html.substr(tag_end + 1, close - tag_end - 1);
    if (!has_src && !body.empty()) found.push_back(body);
    pos = close;
  }
  return found;
}

std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

bool ends_with(const std::string& s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

int main(int argc, char** argv) try {
  std::string name, out_cpp, out_blob;
  fs::path dist;
  std::vector<std::pair<std::string, fs::path>> texts;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string flag = argv[i];
    std::string value = argv[i + 1];
    if (flag == "--name")
      name = value;
    else if (flag == "--dist")
      dist = value;
    else if (flag == "--out")
      out_cpp = value;
    else if (flag == "--blob")
      out_blob = value;
    else if (flag == "--text") {
      auto eq = value.find('=');
      if (eq == std::string::npos) throw std::runtime_error("--text wants KEY=PATH");
      texts.emplace_back(value.substr(0, eq), value.substr(eq + 1));
    } else {
      throw std::runtime_error("unknown flag " + flag);
    }
  }
  if (name.empty() || dist.empty() || out_cpp.empty() || out_blob.empty())
    throw std::runtime_error(
        "usage: kw-asset-gen --name NAME --dist DIR --out FILE.cpp --blob FILE.bin [--text KEY=PATH]...");

  std::map<std::string, fs::path> files;  // sorted by key: the table is searched by halving
  for (const auto& entry : fs::recursive_directory_iterator(dist)) {
    if (!entry.is_regular_file()) continue;
    files["/" + fs::relative(entry.path(), dist).generic_string()] = entry.path();
  }
  if (files.empty()) throw std::runtime_error("no files under " + dist.string());

  std::string blob;
  std::ostringstream entries, hashes, doc_hashes, text_rows;
  for (const auto& [key, path] : files) {
    std::string data = read_all(path);
    std::string packed = brotli(data);
    entries << "    {" << cpp_string(key) << ", " << blob.size() << ", " << packed.size() << ", " << data.size()
            << "},\n";
    blob += packed;
    if (ends_with(key, ".js") || ends_with(key, ".mjs")) hashes << "    " << cpp_string(hash_source(data)) << ",\n";
    if (ends_with(key, ".html"))
      for (const auto& script : inline_scripts(data))
        doc_hashes << "    {" << cpp_string(key) << ", " << cpp_string(hash_source(script)) << "},\n";
  }
  for (const auto& [key, path] : texts) {
    std::string data = read_all(path);
    text_rows << "    {" << cpp_string(key) << ", " << blob.size() << ", " << data.size() << "},\n";
    blob += data;
  }

  std::ofstream(out_blob, std::ios::binary) << blob;
  const std::string sym = "kw_assets_blob_" + name;
  std::ofstream cpp(out_cpp);
  cpp << "// Generated by kw-asset-gen from " << dist.generic_string() << "; do not edit.\n"
      << "#include \"core/assets.hpp\"\n\n"
      << "extern \"C\" const unsigned char " << sym << "[];\n"
      << "asm(\".section .rodata\\n.balign 16\\n.global " << sym << "\\n"
      << sym << ":\\n.incbin \\\"" << fs::absolute(out_blob).generic_string() << "\\\"\\n.byte 0\\n.previous\\n\");\n\n"
      << "namespace kw::assets {\nnamespace {\n"
      << "constexpr AssetEntry ENTRIES[] = {\n"
      << entries.str() << "};\n"
      << "constexpr std::string_view GLOBAL_HASHES[] = {\n"
      << hashes.str() << "    \"\"};\n"
      << "constexpr DocumentHash DOCUMENT_HASHES[] = {\n"
      << doc_hashes.str() << "    {\"\", \"\"}};\n"
      << "constexpr EmbeddedText TEXTS[] = {\n"
      << text_rows.str() << "    {\"\", 0, 0}};\n"
      << "}  // namespace\n\n"
      << "AssetTable " << name << "() {\n"
      << "  return AssetTable(ENTRIES, std::span(GLOBAL_HASHES).first(std::size(GLOBAL_HASHES) - 1),\n"
      << "                    std::span(DOCUMENT_HASHES).first(std::size(DOCUMENT_HASHES) - 1),\n"
      << "                    std::span(TEXTS).first(std::size(TEXTS) - 1), " << sym << ");\n"
      << "}\n\n}  // namespace kw::assets\n";
  return 0;
} catch (const std::exception& e) {
  std::cerr << "kw-asset-gen: " << e.what() << "\n";
  return 1;
}
