// The zip archive and the streamed XML walk under the workbook readers.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "files_table/files_table_internal.hpp"

namespace kw::files_table::detail {

void gather(std::string& text, std::string_view chunk) {
  if (text.size() > MAX_GATHER_BYTES || chunk.empty()) return;
  // Every character that starts at or before the mark is added whole.
  std::size_t take = MAX_GATHER_BYTES + 1 - text.size();
  if (take >= chunk.size()) {
    text.append(chunk);
    return;
  }
  while (take < chunk.size() && (static_cast<unsigned char>(chunk[take]) & 0xC0) == 0x80) ++take;
  text.append(chunk.substr(0, take));
}

std::string_view trim_ascii(std::string_view s) {
  const auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// ---- ZipArchive ---------------------------------------------------------------------------------

Result<ZipArchive> ZipArchive::open(std::string_view bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (source == nullptr) {
    zip_error_fini(&error);
    return fail(unreadable());
  }
  ::zip* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return fail(unreadable());
  }
  return ZipArchive(archive);
}

ZipArchive::ZipArchive(ZipArchive&& other) noexcept : archive_(other.archive_) { other.archive_ = nullptr; }

ZipArchive& ZipArchive::operator=(ZipArchive&& other) noexcept {
  if (this != &other) {
    if (archive_ != nullptr) zip_discard(archive_);
    archive_ = other.archive_;
    other.archive_ = nullptr;
  }
  return *this;
}

ZipArchive::~ZipArchive() {
  if (archive_ != nullptr) zip_discard(archive_);
}

std::uint64_t ZipArchive::entries() const {
  const zip_int64_t n = zip_get_num_entries(archive_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<std::uint64_t> ZipArchive::locate(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(archive_, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  return static_cast<std::uint64_t>(index);
}

std::string_view ZipArchive::name(std::uint64_t index) const {
  const char* name = zip_get_name(archive_, index, 0);
  return name == nullptr ? std::string_view() : std::string_view(name);
}

namespace {
struct ZipFile {
  zip_file_t* file = nullptr;
  ~ZipFile() {
    if (file != nullptr) zip_fclose(file);
  }
};
}  // namespace

Result<std::uint64_t> ZipArchive::declared_size(std::uint64_t index) const {
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive_, index, 0, &stat) != 0 || (stat.valid & ZIP_STAT_SIZE) == 0) return fail(unreadable());
  return stat.size;
}

Result<void> ZipArchive::read(std::uint64_t index, std::size_t chunk,
                              const std::function<bool(const char*, std::size_t)>& sink) const {
  auto declared = declared_size(index);
  if (!declared) return fail(declared.error());
  ZipFile entry{zip_fopen_index(archive_, index, 0)};
  if (entry.file == nullptr) return fail(unreadable());
  std::string buffer(chunk, '\0');
  std::uint64_t total = 0;
  for (;;) {
    const zip_int64_t n = zip_fread(entry.file, buffer.data(), buffer.size());
    if (n < 0) return fail(unreadable());
    total += static_cast<std::uint64_t>(n);
    if (total > *declared) return fail(unreadable());
    // The last, empty read is handed on too: it ends the document for the XML walk.
    if (!sink(buffer.data(), static_cast<std::size_t>(n))) return {};
    if (n == 0) return {};
  }
}

// ---- XML ----------------------------------------------------------------------------------------

namespace {

// Every allocation of one parser counts against MAX_XML_PARSER_MEMORY. Expat's own structures
// grow with the input (a tag stack entry per open element, an entry per attribute), so a few
// kilobytes of deflated "<a><a><a>..." would otherwise cost gigabytes; past the cap expat fails
// with "out of memory" and the document is unreadable. Expat's allocator takes no context, so the
// parser being created or fed is named by a thread-local, and each block remembers its owner.
struct ParserMemory {
  std::size_t used = 0;
};

thread_local ParserMemory* t_parser_memory = nullptr;

struct alignas(std::max_align_t) BlockHeader {
  std::size_t size;
  ParserMemory* owner;
};

void* xml_malloc(std::size_t n) {
  ParserMemory* memory = t_parser_memory;
  if (memory == nullptr || n > MAX_XML_PARSER_MEMORY - memory->used) return nullptr;
  auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + n));
  if (header == nullptr) return nullptr;
  header->size = n;
  header->owner = memory;
  memory->used += n;
  return header + 1;
}

void xml_free(void* block) {
  if (block == nullptr) return;
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  header->owner->used -= header->size;
  std::free(header);
}

void* xml_realloc(void* block, std::size_t n) {
  if (block == nullptr) return xml_malloc(n);
  BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
  ParserMemory* memory = header->owner;
  const std::size_t old_size = header->size;
  if (n > old_size && n - old_size > MAX_XML_PARSER_MEMORY - memory->used) return nullptr;
  auto* moved = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + n));
  if (moved == nullptr) return nullptr;
  memory->used = memory->used - old_size + n;
  moved->size = n;
  return moved + 1;
}

const XML_Memory_Handling_Suite PARSER_MEMORY_SUITE = {&xml_malloc, &xml_realloc, &xml_free};

// Names the parser whose allocations count while it is in scope.
class ParserMemoryScope {
 public:
  explicit ParserMemoryScope(ParserMemory& memory) : previous_(t_parser_memory) { t_parser_memory = &memory; }
  ~ParserMemoryScope() { t_parser_memory = previous_; }
  ParserMemoryScope(const ParserMemoryScope&) = delete;
  ParserMemoryScope& operator=(const ParserMemoryScope&) = delete;

 private:
  ParserMemory* previous_;
};

XML_Parser create_parser(ParserMemory& memory) {
  ParserMemoryScope scope(memory);
  return XML_ParserCreate_MM(nullptr, &PARSER_MEMORY_SUITE, nullptr);
}

class XmlWalk {
 public:
  explicit XmlWalk(XmlHandler& handler) : handler_(handler), parser_(create_parser(memory_)) {
    if (parser_ == nullptr) return;
    XML_SetUserData(parser_, this);
    XML_SetElementHandler(parser_, &XmlWalk::on_start, &XmlWalk::on_end);
    XML_SetCharacterDataHandler(parser_, &XmlWalk::on_text);
    XML_SetEntityDeclHandler(parser_, &XmlWalk::on_entity);
    XML_SetParamEntityParsing(parser_, XML_PARAM_ENTITY_PARSING_NEVER);
  }
  ~XmlWalk() {
    if (parser_ != nullptr) XML_ParserFree(parser_);
  }
  XmlWalk(const XmlWalk&) = delete;
  XmlWalk& operator=(const XmlWalk&) = delete;

  // Feeds one read (an empty one ends the document). False once the walk is over, either way.
  bool feed(const char* data, std::size_t size) {
    if (parser_ == nullptr) {
      failed_ = true;
      return false;
    }
    const bool last = size == 0;
    if (!last && deferred_.size() + size < defer_until_) {
      deferred_.append(data, size);
      return true;
    }
    if (!deferred_.empty()) {
      deferred_.append(data, size);
      data = deferred_.data();
      size = deferred_.size();
    }
    const std::size_t events_before = events_;
    ParserMemoryScope scope(memory_);
    if (XML_Parse(parser_, data, static_cast<int>(size), last ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      if (!handler_.done) failed_ = true;
      return false;
    }
    // A call that gave no event most likely ended inside one long token (a tag with a huge
    // attribute list, a long comment), which expat scans again from its start on every call;
    // waiting for twice as many bytes before the next call keeps the scanning linear.
    defer_until_ = events_ == events_before ? 2 * size : 0;
    deferred_.clear();
    if (handler_.done) return false;
    if (last) finished_ = true;
    return !last;
  }

  Result<void> result() const {
    if (failed_ || (!finished_ && !handler_.done)) return fail(unreadable());
    return {};
  }

 private:
  static XmlWalk& self(void* data) { return *static_cast<XmlWalk*>(data); }

  void stop(bool failed) {
    if (failed) failed_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  // The raw text of the current event ends in "/>" exactly when the element is self-closing;
  // expat reports it as a start and an end, and the walk needs to know at the start.
  bool raw_tag_self_closes() const {
    int offset = 0;
    int size = 0;
    const char* context = XML_GetInputContext(parser_, &offset, &size);
    const int count = XML_GetCurrentByteCount(parser_);
    if (context == nullptr || count < 2 || offset < 0 || offset + count > size) return false;
    const char* end = context + offset + count;
    if (end[-2] == '/' && end[-1] == '>') return true;
    // UTF-16 documents: the same two characters in either byte order.
    return count >= 4 && ((end[-4] == '/' && end[-3] == 0 && end[-2] == '>' && end[-1] == 0) ||
                          (end[-4] == 0 && end[-3] == '/' && end[-2] == 0 && end[-1] == '>'));
  }

  template <class F>
  void guarded(F&& f) {
    if (failed_ || handler_.done) return;
    ++events_;
    try {
      f();
      if (handler_.failed) {
        stop(true);
      } else if (handler_.done) {
        stop(false);
      }
    } catch (...) {
      // Nothing may unwind through expat's C frames.
      stop(true);
    }
  }

  static void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attrs) {
    XmlWalk& walk = self(data);
    walk.guarded([&] {
      const bool self_closing = walk.raw_tag_self_closes();
      walk.skip_end_ = self_closing;
      walk.handler_.start(name, attrs, self_closing);
    });
  }

  static void XMLCALL on_end(void* data, const XML_Char* name) {
    XmlWalk& walk = self(data);
    if (walk.skip_end_) {
      walk.skip_end_ = false;
      return;
    }
    walk.guarded([&] { walk.handler_.end(name); });
  }

  static void XMLCALL on_text(void* data, const XML_Char* text, int length) {
    XmlWalk& walk = self(data);
    walk.guarded([&] { walk.handler_.text(std::string_view(text, static_cast<std::size_t>(length))); });
  }

  static void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                const XML_Char*, const XML_Char*, const XML_Char*) {
    self(data).stop(true);
  }

  XmlHandler& handler_;
  ParserMemory memory_;
  XML_Parser parser_;
  std::string deferred_;
  std::size_t defer_until_ = 0;
  std::size_t events_ = 0;
  bool skip_end_ = false;
  bool failed_ = false;
  bool finished_ = false;
};

}  // namespace

Result<void> parse_xml_entry(const ZipArchive& archive, std::uint64_t index, XmlHandler& handler) {
  XmlWalk walk(handler);
  auto read = archive.read(index, XML_READ, [&](const char* data, std::size_t size) { return walk.feed(data, size); });
  if (!read) return read;
  return walk.result();
}

Result<void> parse_xml(std::string_view document, XmlHandler& handler) {
  XmlWalk walk(handler);
  std::size_t at = 0;
  for (;;) {
    const std::size_t n = std::min(XML_READ, document.size() - at);
    if (!walk.feed(document.data() + at, n)) break;
    at += n;
  }
  return walk.result();
}

std::optional<std::string_view> xml_attr(const char** attrs, std::string_view name) {
  for (; attrs != nullptr && attrs[0] != nullptr; attrs += 2) {
    if (name == attrs[0]) return std::string_view(attrs[1]);
  }
  return std::nullopt;
}

}  // namespace kw::files_table::detail
