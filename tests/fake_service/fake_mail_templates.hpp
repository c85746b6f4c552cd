// The template side of FakeMail: per mailbox its message templates, the signatures of its
// addresses and its recurring sends with their runs. FakeMail makes one and routes to it
// (`FakeMail::templates()`).
//
//   mail.templates().add_template("mb1", {.id = "t1", .name = "Welcome", .subject = "Hi {{ name }}",
//                                         .html = "<p>Dear {{ name }}</p>", .required = {"name"}});
//   mail.templates().add_signature("mb1", {.address = "ann@x.test", .name = "Ann", .html = "<p>Ann</p>"});
//
// Requests are answered for the mailbox of their bearer token; an unknown token gets 401. Routes:
//   GET /mailbox/templates   every template of the mailbox, any status, in the order added.
//   GET /mailbox/templates/:id   the record (subject, preheader, variables); 404 "not_found".
//   GET /mailbox/templates/:id/html   the HTML source as text/html; 404 "not_found".
//   GET /mailbox/signatures   the signatures, in the order added.
//   GET /assets/:name   the pictures the demo templates show (image/png).
//   GET /mailbox/recurring-sends   the sends, in the order made.
//   GET /mailbox/recurring-sends/:id   the send and its runs, newest run first; 404 "not_found".
//   POST /mailbox/recurring-sends/preview   {frequency, weekday, time, timezone, startsOn}: a daily
//       or weekly rule gets a summary and its next three times, any other a problem.
//   POST /mailbox/recurring-sends   the page's save record {name, templateId, subject, variables,
//       recipients, frequency, weekday, time, timezone, startsOn, businessDaysOnly, endKind,
//       endAfterCount, endOn, status}: the new send. A template the mailbox does not have gets 404;
//       a required variable without a value gets 422 "template_variables_missing" with no field
//       messages and the detail {"missing": [names]}.
//   PATCH /mailbox/recurring-sends/:id   the same members, each optional (status alone pauses or
//       resumes); the changed send, refused as create refuses.
//   DELETE /mailbox/recurring-sends/:id   {"deleted": true}; 404 "not_found".
//   POST /mailbox/recurring-sends/:id/skip   the next time dropped: nextRunAt moves to the one after.
//   POST /mailbox/recurring-sends/:id/run   a run now to every recipient; {"runId"}. The run reads
//       "running" for the send's next two reads, then "sent" with a result per recipient.
// A created, changed or resumed send gets nextRunAt and upcoming from its rule
// (fake_mail_recurring.hpp).
// Times are the process clock's (kw::time), written as the service writes them (RFC 3339, UTC).
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_mailboxes.hpp"
#include "fake_service.hpp"

namespace kw::test {

struct FakeTemplate {
  std::string id;         // made when empty
  std::string public_id;  // "pub-" and the id when empty
  std::string name;
  std::string status = "published";
  std::string subject;
  std::string preheader;
  std::string html;
  std::vector<std::string> required;
  std::vector<std::string> optional;
  std::optional<std::int64_t> updated_at;  // Unix ms; none: the record has no updatedAt
  bool made_by_mailbox = true;             // createdByMailbox names the mailbox itself
};

struct FakeSignature {
  std::string address;
  std::string name;
  std::string html;
};

class FakeTemplates {
 public:
  FakeTemplates(FakeService& fake, FakeMailboxes& boxes, const std::string& prefix);
  FakeTemplates(const FakeTemplates&) = delete;
  FakeTemplates& operator=(const FakeTemplates&) = delete;

  // Adds a template (or replaces the one with its id) and gives its id.
  std::string add_template(const std::string& mailbox_id, FakeTemplate t);
  void add_signature(const std::string& mailbox_id, FakeSignature signature);

  // Adds a recurring send: `record` holds the service's members (id made when absent; sender,
  // createdAt and updatedAt filled when absent), `runs` its runs, newest first. Gives its id.
  std::string add_recurring(const std::string& mailbox_id, nlohmann::json record,
                            std::vector<nlohmann::json> runs = {});

  // The URL of a picture the fake serves (GET /assets/:name).
  std::string asset_url(const std::string& name) const;

 private:
  struct Send {
    nlohmann::json record;
    std::vector<nlohmann::json> runs;  // newest first
    int running_reads = 0;             // reads left before the newest run, if running, is sent
  };
  struct Book {
    std::vector<FakeTemplate> templates;
    std::vector<FakeSignature> signatures;
    std::vector<Send> sends;
  };

  // A route's handler, called with the mailbox of the request's token and the model locked.
  using Route = FakeAnswer (FakeTemplates::*)(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer list_templates(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer template_detail(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer template_html(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer signatures(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer list_sends(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer get_send(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer preview(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer create_send(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer update_send(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer delete_send(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer skip_send(const FakeRequest& request, const std::string& mailbox, Book& book);
  FakeAnswer run_send(const FakeRequest& request, const std::string& mailbox, Book& book);

  // The mailbox of the request's bearer token ("" when unknown).
  std::string mailbox_of(const FakeRequest& request) const;
  nlohmann::json summary_json(const std::string& mailbox_id, const FakeTemplate& t) const;
  // Applies the members of a save record to a send; the refusal when a template is unknown or a
  // required variable has no value.
  std::optional<FakeAnswer> apply_save(const std::string& mailbox_id, Book& book, nlohmann::json& record,
                                       const nlohmann::json& input);
  Send* find_send(Book& book, const std::string& id);
  void finish_run(Send& send);
  std::string new_id();

  FakeMailboxes& boxes_;
  std::string base_url_;
  mutable std::mutex mu_;
  std::map<std::string, Book> books_;  // by mailbox id
  std::uint64_t ids_made_ = 0;
};

}  // namespace kw::test
