// Attachments: the link check of a part's content and the file warning.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <arpa/inet.h>
#include <fmt/format.h>

#include "kw_base/utf8.hpp"
#include "safety/safety.hpp"

namespace kw::safety {
namespace {

// Folds A to Z only and leaves other bytes as they are, so the result does not depend on the
// locale. Passing both ends of each text makes texts of different length unequal.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// A PDF by its type (up to the first ";", trimmed, any ASCII case) or by its name's ending.
bool looks_like_pdf(const PartRow& row) {
  // With no ";" find gives npos and substr takes the whole type. "Application/PDF ; name=x" is cut
  // to "Application/PDF " and matches once trimmed.
  const std::string_view type = std::string_view(row.content_type).substr(0, row.content_type.find(';'));
  if (equals_ignoring_ascii_case(utf8::trim_white_space(type), "application/pdf")) return true;
  const std::string_view name = row.filename;
  // The length test must come first: for a shorter name size() - 4 would wrap around and substr
  // would throw.
  return name.size() >= 4 && equals_ignoring_ascii_case(name.substr(name.size() - 4), ".pdf");
}

// A host that reads whole as an IPv4 (dotted) or IPv6 address; a port or brackets do not.
bool is_ip_address(const std::string& host) {
  if (host.find('\0') != std::string::npos) return false;  // the reader would stop there
  // An in6_addr has room for either result; the bytes are thrown away, as the return value alone
  // answers.
  in6_addr buffer{};
  return inet_pton(AF_INET, host.c_str(), &buffer) == 1 || inet_pton(AF_INET6, host.c_str(), &buffer) == 1;
}

PartCheckView unchecked(std::string reason) { return PartCheckView{.state = "unchecked", .reason = std::move(reason)}; }

// Turns the service's verdict on a part into what is shown, or nothing when there is nothing to
// say. A part without a verdict is mentioned just when it looks like a PDF, as unchecked for the
// reason "none".
std::optional<PartCheckView> link_check(const PartRow& row, const std::optional<api::PartSafety>& verdict) {
  if (!verdict) return looks_like_pdf(row) ? std::optional(unchecked("none")) : std::nullopt;
  const api::PartSafety& check = *verdict;
  if (!check.examined) return unchecked(check.reason.value_or("failed"));
  PartCheckView view{
      .link_count = check.link_count,
      .full_page_link = check.full_page_link,
      .picture_with_link = check.picture_with_link,
      .active_content = check.active_content,
      .pages = check.pages,
      .pages_read = check.pages_read,
  };
  for (const auto& link : check.links) {
    // One host per link, in link order and with repeats kept; a link with neither host nor href
    // adds nothing.
    if (const auto host = first_link_host(link)) view.hosts.emplace_back(*host);
    // Keeps the first address found. It fills in a detail and does not flag the part; the
    // verdict's raw_ip_link does that below.
    if (!view.ip_host && link.host && is_ip_address(*link.host)) view.ip_host = *link.host;
  }
  // Tested before the link count, so a part with active content and no links is still flagged.
  if (check.full_page_link || check.picture_with_link || check.raw_ip_link || !check.active_content.empty()) {
    view.state = "flagged";
    view.flagged = true;
  } else if (check.link_count == 0 && check.pages_read >= check.pages) {
    return std::nullopt;  // read whole, no links: nothing to say
  } else {
    // Reached when nothing is flagged. No links with 4 of 10 pages read is "partial"; 3 links is
    // "links", however many pages were read.
    view.state = check.link_count == 0 ? "partial" : "links";
  }
  return view;
}

// The args hold plain texts to fill in, while the phrases hold keys of further texts, such as
// "fileSafety.kind.program".
SafetySentence sentence(std::string key, std::map<std::string, std::string> args = {},
                        std::map<std::string, std::string> phrases = {}) {
  return {std::move(key), std::move(args), std::move(phrases)};
}

// Makes an empty text count as absent, so callers test one condition before they dereference.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

}  // namespace

std::string_view file_kind_name(std::optional<std::string_view> kind) {
  if (kind) {
    for (const std::string_view known : FILE_KINDS) {
      // Returns the entry of FILE_KINDS and not the argument, so the view does not point into the
      // caller's text.
      if (known == *kind) return known;
    }
  }
  return "program";
}

// Three kinds have a sentence of their own; the others, "program" among them, share the default
// key.
std::string runs_key(std::string_view kind) {
  if (kind == "web_page" || kind == "svg_image" || kind == "macro_document")
    return fmt::format("fileSafety.runs.{}", kind);
  return "fileSafety.runs.default";
}

// Falls back to the whole href when the link has no host. The view points into the link, which
// must outlive it.
std::optional<std::string_view> first_link_host(const api::PartLink& link) {
  const std::string_view shown = link.host ? std::string_view(*link.host) : std::string_view(link.href);
  if (shown.empty()) return std::nullopt;
  return shown;
}

// Picks at most one finding, then builds its label and sentences. Without a finding the result is
// an unflagged note or nothing at all.
std::optional<FileSafetyNote> file_findings(const std::optional<api::FileSafety>& verdict, bool check) {
  if (!check || !verdict || verdict->kind != "file") return std::nullopt;
  const api::FileSafety& file = *verdict;
  const auto runnable = present(file.runnable);
  const std::string kind(file_kind_name(runnable ? std::optional<std::string_view>(*runnable) : std::nullopt));
  const auto extension = present(file.extension);
  const std::optional<std::string> ext = extension ? std::optional(fmt::format(".{}", *extension)) : std::nullopt;
  // Holds only if the archive and its runnable entry are both there, which the "archive_runnable"
  // branch below relies on when it dereferences them.
  const bool archive_runnable = file.examined && file.archive && present(file.archive->runnable);

  // The order decides which finding wins: an examined program with both a mismatched type and a
  // double extension is reported as "type_mismatch". A double extension or name trick counts only
  // along with a runnable kind.
  std::optional<std::string> finding;
  if (file.examined && file.type_mismatch)
    finding = "type_mismatch";
  else if ((file.double_extension || file.name_trick) && runnable)
    finding = "double_extension";
  else if (runnable)
    finding = "runnable";
  else if (archive_runnable)
    finding = "archive_runnable";
  else if (file.examined && file.archive && file.archive->encrypted)
    finding = "archive_locked";

  if (!finding) {
    std::optional<SafetySentence> note;
    // An archive whose entries were not listed, or a check that ended with "failed" or "limit",
    // gets a note; other reasons stay silent. The comparison also proves that the reason is set
    // before it is dereferenced.
    if (file.examined && file.archive && !file.archive->listed) {
      note = sentence("fileSafety.note.archiveUnlisted");
    } else if (!file.examined && (file.reason == "failed" || file.reason == "limit")) {
      note = sentence(fmt::format("fileSafety.note.{}", *file.reason));
    }
    if (!note) return std::nullopt;
    return FileSafetyNote{.note = std::move(note)};
  }

  FileSafetyNote out{.flagged = true, .finding = finding};
  // Without a runnable kind the kind has fallen back to "program", so the label for archives is
  // used instead.
  out.label = sentence(runnable ? fmt::format("fileSafety.label.{}", kind) : "fileSafety.label.archive");
  const std::string what = fmt::format("fileSafety.kind.{}", kind);
  const std::string runs = runs_key(kind);
  auto& said = out.sentences;
  if (*finding == "runnable") {
    if (ext)
      said.push_back(sentence("fileSafety.runnable.ext", {{"ext", *ext}}, {{"what", what}, {"runs", runs}}));
    else
      said.push_back(sentence("fileSafety.runnable.plain", {}, {{"what", what}, {"runs", runs}}));
  } else if (*finding == "type_mismatch") {
    // Compares the verdict's own value, since kind would also be "program" for a file with no
    // runnable kind.
    if (file.runnable == "macro_document")
      said.push_back(sentence("fileSafety.mismatch.macro", {{"ext", ext.value_or("")}}));
    else if (ext)
      said.push_back(sentence("fileSafety.mismatch.named", {{"ext", *ext}}, {{"what", what}}));
    else
      said.push_back(sentence("fileSafety.mismatch.document", {}, {{"what", what}}));
    said.push_back(sentence(runs));
  } else if (*finding == "double_extension") {
    said.push_back(sentence(file.name_trick ? "fileSafety.double.hidden" : "fileSafety.double.looks"));
    said.push_back(sentence("fileSafety.double.real", {{"ext", ext.value_or("")}}, {{"what", what}, {"runs", runs}}));
  } else if (*finding == "archive_runnable") {
    const auto& archive = *file.archive;
    const auto entry_kind =
        file_kind_name(archive.runnable_kind ? std::optional<std::string_view>(*archive.runnable_kind) : std::nullopt);
    said.push_back(sentence("fileSafety.archive.contains", {{"entry", *archive.runnable}},
                            {{"what", fmt::format("fileSafety.kind.{}", entry_kind)}}));
    if (archive.encrypted) said.push_back(sentence("fileSafety.archive.alsoLocked"));
  } else {
    said.push_back(sentence("fileSafety.archive.locked"));
  }
  // Can apply only to "runnable" and "double_extension", as the other findings need an examined
  // file.
  if (!file.examined) said.push_back(sentence("fileSafety.notExamined"));
  return out;
}

// Stores pointers into the detail, which must outlive this index with its attachments unmoved. A
// null detail gives an empty index, so every lookup then yields null.
AttachmentsById::AttachmentsById(const api::MessageDetail* detail) {
  if (detail == nullptr) return;
  by_id_.reserve(detail->attachments.size());
  for (const auto& a : detail->attachments) by_id_.emplace(a.id, &a);
}

const api::AttachmentView* AttachmentsById::find(std::string_view part_id) const {
  const auto it = by_id_.find(part_id);
  return it == by_id_.end() ? nullptr : it->second;
}

// Builds an index for this one row; to view many parts of a message, build it once and call the
// other overload.
AttachmentSafetyView attachment_view(const PartRow& row, const api::MessageDetail* detail, bool check) {
  return attachment_view(row, AttachmentsById(detail), check);
}

// With check off, both verdicts are left out and just the row's facts and the cached mark are
// filled.
AttachmentSafetyView attachment_view(const PartRow& row, const AttachmentsById& attachments, bool check) {
  AttachmentSafetyView view{
      .id = row.part_id,
      .filename = row.filename,
      .content_type = row.content_type,
      .size_bytes = row.size_bytes,
  };
  std::error_code error;
  // The overload with an error code reports a path that cannot be examined as not cached instead
  // of throwing.
  view.cached = row.cached_path && std::filesystem::exists(*row.cached_path, error);

  const api::AttachmentView* attachment = attachments.find(row.part_id);
  // Empty verdicts stand in for a part the service's detail does not list, so it takes the same
  // path as one without a verdict.
  const std::optional<api::PartSafety> none_part;
  const std::optional<api::FileSafety> none_file;
  view.file = file_findings(attachment ? attachment->file_safety : none_file, check);
  if (check) view.safety = link_check(row, attachment ? attachment->safety : none_part);
  // A file that is not what its name says is warned about once, by the file warning.
  if (view.file && view.file->finding == "type_mismatch" && view.safety && view.safety->state == "unchecked" &&
      view.safety->reason == "none") {
    // Drops just the "no verdict" remark: a part named "a.pdf" with mismatched content keeps its
    // file warning alone, while an unchecked state with the reason "failed" stays.
    view.safety.reset();
  }
  return view;
}

}  // namespace kw::safety
