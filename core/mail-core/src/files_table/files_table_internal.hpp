// Pieces shared by the table readers: the in-memory zip archive, the streamed XML walk and the
// bounded text gathering. Internal to files_table (the tests include it to watch the XML walk).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "files_table/files_table.hpp"

struct zip;

namespace kw::files_table::detail {

// Appends `chunk` to `text` the way cells gather characters: a character is added only while
// the text holds at most MAX_GATHER_BYTES bytes, so a character that starts at that mark is kept
// whole and everything after it dropped. `chunk` is valid UTF-8.
void gather(std::string& text, std::string_view chunk);

// `s` without ASCII white space at either end.
std::string_view trim_ascii(std::string_view s);

// A zip archive opened from bytes in memory (the bytes must outlive it).
class ZipArchive {
 public:
  static Result<ZipArchive> open(std::string_view bytes);
  ZipArchive(ZipArchive&&) noexcept;
  ZipArchive& operator=(ZipArchive&&) noexcept;
  ~ZipArchive();

  std::uint64_t entries() const;
  std::optional<std::uint64_t> locate(const std::string& name) const;
  std::string_view name(std::uint64_t index) const;
  // The unpacked size the entry declares.
  Result<std::uint64_t> declared_size(std::uint64_t index) const;

  // Reads the entry to its end in reads of at most `chunk` bytes, handing each to `sink`
  // (which returns false to stop early). Fails on an entry that cannot be opened (unsupported
  // method, encryption), a read failure (a checksum mismatch at the end among them) and on more
  // bytes than the entry declares. The last read handed on is empty, unless `sink` stopped first.
  Result<void> read(std::uint64_t index, std::size_t chunk,
                    const std::function<bool(const char* data, std::size_t size)>& sink) const;

 private:
  explicit ZipArchive(::zip* archive) : archive_(archive) {}
  ::zip* archive_ = nullptr;
};

// Events of a streamed XML document, with names as written (prefixes included). A self-closing
// element is told at its start and gets no end event.
class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // `attrs` is expat's array: name, value, name, value, ..., null.
  virtual void start(std::string_view name, const char** attrs, bool self_closing) = 0;
  virtual void end(std::string_view name) = 0;
  virtual void text(std::string_view text) = 0;
  // Set by a handler that has all it needs: the walk stops at once, successfully.
  bool done = false;
  // Set by a handler that met content it cannot read: the walk stops at once and fails.
  bool failed = false;
};

// Streams an entry of the archive through expat with `handler`. No DTD is processed and no
// external entity resolved; an entity declaration fails the document at once, so an entity bomb
// never expands. Any XML failure (and any exception inside a handler) is "file_unreadable".
Result<void> parse_xml_entry(const ZipArchive& archive, std::uint64_t index, XmlHandler& handler);

// The same walk over a document in memory, in reads of XML_READ bytes.
Result<void> parse_xml(std::string_view document, XmlHandler& handler);

// The value of the first attribute named exactly `name`.
std::optional<std::string_view> xml_attr(const char** attrs, std::string_view name);

}  // namespace kw::files_table::detail
