// The stored text of a message detail: written by hand in its fixed member order, since the order,
// the nulls and the escaping are the format (api::MessageDetail::deserialize_text reads it back).
#include <iterator>

#include <fmt/format.h>

#include "kw_base/time.hpp"
#include "kw_base/utf8.hpp"
#include "reading/reading.hpp"

namespace kw::reading {
namespace {

// Appends JSON tokens to one buffer, placing the commas: `key` and `open` begin a member or an
// element, every value after a key needs none of its own. A text that is not valid UTF-8 is
// written as far as it goes and remembered, for the caller to refuse the whole text.
class Writer {
 public:
  // Keeps a reference: tokens are appended behind whatever the buffer already holds, and the
  // buffer must outlive the writer.
  explicit Writer(std::string& out) : out_(out) {}

  void open_object() { open('{'); }
  void close_object() { close('}'); }
  void open_array() { open('['); }
  void close_array() { close(']'); }
  void key(std::string_view name) {
    separate();
    quoted(name);
    out_.push_back(':');
    // Lets the value after the colon go without a comma. Exactly one value has to follow each key.
    fresh_ = true;
  }

  template <class T>
  void member(std::string_view name, const T& v) {
    key(name);
    value(v);
  }

  void value(std::string_view text) {
    separate();
    quoted(text);
  }
  void value(const std::string& text) { value(std::string_view(text)); }
  // A `const char*` passed to `value` would land here, because a pointer converts to bool before
  // it converts to a string view. Pass text as a string or a string view.
  void value(bool b) {
    separate();
    out_.append(b ? "true" : "false");
  }
  void value(std::uint32_t n) { number(n); }
  void value(std::uint64_t n) { number(n); }
  void value(std::int64_t n) { number(n); }
  void value(const time::UtcInstant& t) { value(time::rfc3339_text(t)); }
  void null() {
    separate();
    out_.append("null");
  }
  // An empty optional still gives a value, `null`, so its member stays in the object. A member
  // that should be missing altogether has to be tested by the caller, as with `threadCount`.
  template <class T>
  void value(const std::optional<T>& v) {
    if (v)
      value(*v);
    else
      null();
  }
  // An empty list is written as `[]`, not as `null`.
  template <class T>
  void value(const std::vector<T>& list) {
    open_array();
    for (const auto& item : list) value(item);
    close_array();
  }
  // A value written into the same buffer by a public writer of this form.
  template <class R>
  void nested(Result<void> (*write)(std::string&, const R&), const R& record) {
    // The comma is placed here because `write` starts a writer of its own on this buffer, and a
    // new writer puts none before its first token.
    separate();
    // The inner writer has already cut its own text away, which leaves a key without a value. The
    // flag makes this writer's `finish` drop the rest too.
    if (!write(out_, record)) bad_text_ = true;
  }
  // The text written since `start`, or nothing and "data" when a text in it was not UTF-8.
  Result<void> finish(std::size_t start) {
    if (!bad_text_) return {};
    // Cuts back only to `start`, so what the caller had in the buffer before stays.
    out_.resize(start);
    return fail(ApiError::data("a text of the message is not valid UTF-8"));
  }

  // Records: their writers below, found by overload.
  template <class R>
    requires requires(Writer& w, const R& r) { write(w, r); }
  // The `write` functions are declared after this class and are still found, by argument-dependent
  // lookup through `Writer`. A new record type needs only such a function in this namespace.
  void value(const R& record) {
    write(*this, record);
  }

 private:
  // Every token but a closing bracket passes through here first. In `{"a":1,"b":2}` the brace
  // leaves `fresh_` true, so `"a"` gets no comma; the colon sets it again for 1; after 1 it is
  // false, so `"b"` gets one.
  void separate() {
    if (!fresh_) out_.push_back(',');
    fresh_ = false;
  }
  void open(char c) {
    separate();
    out_.push_back(c);
    fresh_ = true;
  }
  // A closed object or array is a finished value, so whatever follows needs a comma. An empty one
  // needs this most, as `fresh_` is still true from its opening.
  void close(char c) {
    out_.push_back(c);
    fresh_ = false;
  }
  template <class N>
  void number(N n) {
    separate();
    fmt::format_to(std::back_inserter(out_), "{}", n);
  }

  // `"`, `\` and control characters escaped, everything else as it is.
  void quoted(std::string_view text) {
    out_.push_back('"');
    // Start of the bytes not yet copied. Stretches without escapes are appended in one go: for
    // `a"b` the `a` is copied at the quote, then `\"`, and the `b` after the loop.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size();) {
      const auto c = static_cast<unsigned char>(text[i]);
      if (c >= 0x80) {
        std::size_t bad = 0;
        // `n` is the length of a well-formed sequence, which stays in the current run unchanged.
        // At 0 the text is ill-formed and `bad` says how many bytes to step over; it must be at
        // least 1 there, or the loop would stand still.
        const std::size_t n = utf8::well_formed(text, i, bad);
        if (n == 0) {
          bad_text_ = true;
          i += bad;
        } else {
          i += n;
        }
        continue;
      }
      if (c >= 0x20 && c != '"' && c != '\\') {
        ++i;
        continue;
      }
      out_.append(text.substr(run, i - run));
      switch (c) {
        case '"': out_.append("\\\""); break;
        case '\\': out_.append("\\\\"); break;
        case '\b': out_.append("\\b"); break;
        case '\t': out_.append("\\t"); break;
        case '\n': out_.append("\\n"); break;
        case '\f': out_.append("\\f"); break;
        case '\r': out_.append("\\r"); break;
        default: fmt::format_to(std::back_inserter(out_), "\\u{:04x}", c);
      }
      // Steps over the escaped byte and starts the next run behind it, so the raw byte is not
      // copied as well.
      run = ++i;
    }
    out_.append(text.substr(run));
    out_.push_back('"');
  }

  std::string& out_;
  // True when the next token takes no comma: at the start, after an opening bracket and after a
  // key.
  bool fresh_ = true;
  // Set at the first ill-formed text and never cleared; writing goes on, and `finish` turns it
  // into the error.
  bool bad_text_ = false;
};

void write(Writer& w, const api::ScheduleError& e) {
  w.open_object();
  w.member("code", e.code);
  w.member("message", e.message);
  w.close_object();
}

void write(Writer& w, const api::SafetyFinding& f) {
  w.open_object();
  w.member("code", f.code);
  w.member("href", f.href);
  w.member("shown", f.shown);
  w.member("target", f.target);
  w.member("filename", f.filename);
  w.member("position", f.position);
  w.member("count", f.count);
  w.close_object();
}

void write(Writer& w, const api::MessageSafety& s) {
  w.open_object();
  w.member("level", s.level);
  w.member("findings", s.findings);
  w.member("total", s.total);
  w.member("truncated", s.truncated);
  w.close_object();
}

void write(Writer& w, const api::PartLink& l) {
  w.open_object();
  w.member("href", l.href);
  w.member("host", l.host);
  w.close_object();
}

// The strings are the stored names and differ from the C++ ones, as `pagesRead` does from
// `pages_read`. Renaming a field must leave its string alone, or rows already stored would no
// longer match.
void write(Writer& w, const api::PartSafety& s) {
  w.open_object();
  w.member("kind", s.kind);
  w.member("examined", s.examined);
  w.member("reason", s.reason);
  w.member("pages", s.pages);
  w.member("pagesRead", s.pages_read);
  w.member("linkCount", s.link_count);
  w.member("links", s.links);
  w.member("fullPageLink", s.full_page_link);
  w.member("pictureWithLink", s.picture_with_link);
  w.member("rawIpLink", s.raw_ip_link);
  w.member("activeContent", s.active_content);
  w.close_object();
}

void write(Writer& w, const api::FileArchive& a) {
  w.open_object();
  w.member("listed", a.listed);
  w.member("entries", a.entries);
  w.member("runnable", a.runnable);
  w.member("runnableKind", a.runnable_kind);
  w.member("encrypted", a.encrypted);
  w.close_object();
}

void write(Writer& w, const api::FileSafety& f) {
  w.open_object();
  w.member("kind", f.kind);
  w.member("examined", f.examined);
  w.member("reason", f.reason);
  w.member("detected", f.detected);
  w.member("extension", f.extension);
  w.member("runnable", f.runnable);
  w.member("doubleExtension", f.double_extension);
  w.member("nameTrick", f.name_trick);
  w.member("typeMismatch", f.type_mismatch);
  w.member("archive", f.archive);
  w.close_object();
}

void write(Writer& w, const api::ThreadMessage& m) {
  w.open_object();
  w.member("id", m.id);
  w.member("direction", m.direction);
  w.member("from", m.from);
  w.member("fromName", m.from_name);
  w.member("to", m.to);
  w.member("cc", m.cc);
  w.member("subject", m.subject);
  w.member("snippet", m.snippet);
  w.member("bodyText", m.body_text);
  w.member("bodyHtml", m.body_html);
  w.member("occurredAt", m.occurred_at);
  w.member("folder", m.folder);
  w.member("status", m.status);
  w.member("avatarColor", m.avatar_color);
  w.member("unread", m.unread);
  w.member("safety", m.safety);
  w.close_object();
}

// The messages go through the `ThreadMessage` writer with their bodies, so the stored detail holds
// the text of the whole thread as it was fetched.
void write(Writer& w, const api::ThreadView& t) {
  w.open_object();
  w.member("id", t.id);
  w.member("subject", t.subject);
  w.member("messageCount", t.message_count);
  w.member("messages", t.messages);
  w.close_object();
}

void write(Writer& w, const api::AttachmentView& a) {
  w.open_object();
  w.member("id", a.id);
  w.member("filename", a.filename);
  w.member("contentType", a.content_type);
  w.member("sizeBytes", a.size_bytes);
  w.member("safety", a.safety);
  // Left out when absent; handing the optional itself to `member` would write `null` instead.
  if (a.file_safety) w.member("fileSafety", *a.file_safety);
  w.close_object();
}

void write(Writer& w, const api::Authentication& a) {
  w.open_object();
  w.member("spf", a.spf);
  w.member("dkim", a.dkim);
  w.member("dmarc", a.dmarc);
  w.member("spam", a.spam);
  w.member("dmarcPolicy", a.dmarc_policy);
  w.member("summary", a.summary);
  w.member("routingReason", a.routing_reason);
  w.close_object();
}

}  // namespace

// Works alone or inside `write_detail_json`, which calls it through `nested`. It appends to `out`
// and on failure removes only its own text.
Result<void> write_authentication_json(std::string& out, const api::Authentication& authentication) {
  const std::size_t start = out.size();
  Writer w(out);
  write(w, authentication);
  return w.finish(start);
}

Result<void> write_safety_json(std::string& out, const api::MessageSafety& safety) {
  const std::size_t start = out.size();
  Writer w(out);
  write(w, safety);
  return w.finish(start);
}

// The row's members and the detail's own stand side by side in one object; there is no `row`
// member. On failure `out` is back at the length it came with.
Result<void> write_detail_json(std::string& out, const api::MessageDetail& detail) {
  const std::size_t start = out.size();
  Writer w(out);
  const api::MessageRow& r = detail.row;
  w.open_object();
  w.member("id", r.id);
  w.member("folder", r.folder);
  w.member("from", r.from);
  w.member("fromName", r.from_name);
  w.member("to", r.to);
  w.member("cc", r.cc);
  w.member("bcc", r.bcc);
  w.member("subject", r.subject);
  w.member("snippet", r.snippet);
  w.member("label", r.label);
  w.member("avatarColor", r.avatar_color);
  w.member("unread", r.unread);
  w.member("starred", r.starred);
  w.member("receivedAt", r.received_at);
  w.member("mailboxId", r.mailbox_id);
  w.member("threadId", r.thread_id);
  w.member("status", r.status);
  w.member("scheduledAt", r.scheduled_at);
  w.member("scheduleError", r.schedule_error);
  w.member("snoozedUntil", r.snoozed_until);
  w.member("resurfacedAt", r.resurfaced_at);
  // This member and the next are left out when unset, while the other optional ones are written as
  // `null`.
  if (r.thread_count) w.member("threadCount", *r.thread_count);
  if (r.thread_has_me) w.member("threadHasMe", *r.thread_has_me);
  w.member("bodyText", detail.body_text);
  w.member("bodyHtml", detail.body_html);
  w.member("bodyExpiredAt", detail.body_expired_at);
  w.member("thread", detail.thread);
  w.member("attachments", detail.attachments);
  // The key is written apart from its value because the value comes from a public writer rather
  // than from `member`. Each branch must write one value, since a key alone would not be valid
  // JSON.
  w.key("authentication");
  if (detail.authentication)
    w.nested(&write_authentication_json, *detail.authentication);
  else
    w.null();
  w.key("safety");
  if (detail.safety)
    w.nested(&write_safety_json, *detail.safety);
  else
    w.null();
  w.close_object();
  return w.finish(start);
}

}  // namespace kw::reading
