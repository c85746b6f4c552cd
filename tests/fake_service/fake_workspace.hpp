// The workspace side of the fake service: per workspace account (operator) a directory of
// audiences, contacts and companies, served to that operator's live workspace tokens only.
//
//   kw::test::FakeWorkspace& ws = mail.workspace();           // made by FakeMail, same prefix
//   ws.add_audience("op@x.test", {.id = "au1", .name = "Customers", .color = "#2f7d5b"});
//   ws.add_company("op@x.test", {.id = "co1", .name = "Papermill"});
//   ws.add_contact("op@x.test", {.name = "Ada", .email = "ada@papermill.test", .audience_ids = {"au1"},
//                                .company_id = "co1"});
//
// Routes (an unknown or ended workspace token gets 401 "unauthorized"):
//   GET /audiences   {audiences: [{id, name, color, count}], totalContacts}
//   GET /contacts?audienceId=&q=&page=&pageSize=   {items, total, page, totalPages, totalAll}: the
//       contacts of the audience whose name or e-mail holds q (any letter case), in the order
//       added; page 1 and 100 a page when absent.
//   GET /contacts/:id, POST /contacts {name, email, role, phone, status, audienceIds, companyId}
//       (email required: else 400), PATCH /contacts/:id (the same members, each optional),
//       DELETE /contacts/:id (204): the contact; 404 "not_found" for an unknown id.
//   GET /companies?q=   {items, total}: the companies whose name or domain holds q.
//
// Contacts, audiences, import and export (fake_workspace_contacts.cpp): GET /contacts also takes
// companyLink=linked|unlinked and answers linkCounts {all, linked, unlinked}, linkedAll, and each
// contact's companyLink ("domain", "manual", "removed", "personal", "nomatch") and
// heldOutOfMarketing; q also searches the role and the company's name. POST /contacts answers 409
// for an address already there (any case) and 400 "{field}: {message}" for a bad one;
// PATCH /contacts/:id/company {companyId} (null unlinks) or {mode: "auto"}; POST /contacts/delete
// {ids} -> {deleted}. POST /audiences {name, color}, PATCH /audiences/:id, DELETE /audiences/:id
// (a name over 100 characters or holding "|" gets 400); POST /audiences/:id/members {contactIds}
// -> {added}, .../members/remove -> {removed}, counting only what changed. POST
// /contacts/import/preview and /contacts/import (multipart: the file, and mapping, audienceId,
// newAudience, createAudiences, onDuplicate) read CSV or vCard; GET /contacts/export?format=csv|vcf
// &audience= answers the file with a Content-Disposition name. A Viewer's or Developer's changes
// get 403 "forbidden".
//   GET /companies/:id   the company's members and `people` (its contacts) in one object.
//   Companies (fake_workspace_companies.cpp): search also over category, city and tech; create
//   from a website, PATCH of the profile, delete (unlinks its contacts), enrich (each later read
//   moves the run a step; it ends in needs_review, or failed for an unreadable site), review,
//   people found, CSV import with its preview, offers, logos.
//   GET /auth/me   {user: {email, name, role}};  GET /workspace   {name, postalAddress};
//   GET /mailboxes   {mailboxes: [{address, archived, canSend}]}: the mailboxes the workspace
//   grants the operator, then its other mailboxes (`add_mailbox`).
//
// E-mail sandboxes (fake_workspace_sandboxes.cpp), per operator:
//   GET /sandboxes, POST /sandboxes {name, projectLabel, color}, PATCH /sandboxes/:id;
//   GET /sandboxes/:id/credentials (403 for a Viewer), POST /sandboxes/:id/credentials (a new
//   apiToken, whose last four characters become the hint);
//   GET /sandboxes/:id/messages?search= (subject and addresses, any case), DELETE (all, 204);
//   GET /sandboxes/:id/messages/:mid (marks it read), DELETE (204), GET .../raw (text/plain);
//   POST /sandboxes/:id/read-all (204). A Viewer's changes get 403 "forbidden".
//   POST /v1/sandbox-send with "Authorization: Bearer <a sandbox's apiToken>" and the send body
//   {from, to, subject, html, text} traps the message in that sandbox (the credentials' apiEndpoint);
//   GET /v1/sandbox-assets/:name serves the demo's images.
//
// The enrichment agent (fake_workspace_agent.cpp), per operator:
//   GET /companies/agent-settings (the settings, their defaults, limits, fixed guardrails,
//   built-in templates and the effective templates and guardrails), PUT (the edited settings,
//   checked against the limits: else 400), DELETE (back to the defaults); GET .../prompt-preview
//   {system, enrichMessage}. GET /templates/ai/providers: the AI tools on the server.
//   GET /company-research/keys, PUT /company-research/keys/:provider {key} (8 characters at
//   least: else 400), DELETE: the three providers' keys, each shown by a hint of its last four
//   characters, never the key. Changes need an Owner or Admin (else 403 "forbidden").
//
// The server's AI (fake_workspace_ai.cpp), streams of one JSON object per line:
//   POST /companies/:id/ai/context {message, draft, language} or {message, mode: "enrich"}: a
//   result {context, message, token}; the token (one use) lets .../enrich/apply store a run.
//   POST /companies/:id/ai/assist: status, thinking, tool ("Reading {path}") and tool_end
//   ("HTTP 200" or "HTTP 404"), progress and a result {reply, patch, dropped, pages, provider,
//   model, durationMs} with people, logo, social and categories when the message asks for them.
//   POST /companies/:id/enrich/apply {token, patch, provider, model, logo, people, social, ...}:
//   the company, its run stored as mode "bridge", needing review.
//   POST /companies/:id/opening-line {line}; POST /personalized-emails/ai/context {context with
//   recipients {total, withCompany}}; POST /personalized-emails/ai/assist: a draft's stream.
//
// Personalised e-mails and workspace templates (fake_workspace_personalized.cpp), per operator:
//   POST /personalized-emails/recipients {contactIds} | {companyIds} | {audienceId}: {recipients
//   [{contactId, name, email, sendable, reason, company, values, openingLines}], sendable}. The
//   values come from the contact, its company and the company's first ranked offer; the opening
//   lines from the company's profile. A bounced or unsubscribed contact, or one without an address,
//   is not sendable and says why.
//   POST /personalized-emails {the selection, from, then templateId (and subject) or subject and
//   body, openingLines {contactId: line}, excludeContactIds}: {queued, skipped [{contactId, email,
//   message}]}, a copy kept per queued recipient (`sent`); POST /companies/:id/emails {contactId,
//   from, subject, body, offerId, openingLine}: the queued message. Both fill the fields as the
//   page does, refuse unknown fields (400), a From the workspace cannot send from (400) and a
//   workspace without a postal address (409), need a role that may send (403 for a Viewer), and
//   answer a repeated Idempotency-Key with their first answer ("idempotency-replayed: true").
//   GET /templates?tag= {templates [{id, name, status}]}; GET /templates/:id {id, name, status,
//   subject}; GET /templates/:id/html (text/html); POST /templates {name, subject, blocks}: a draft,
//   201 {id, name}; POST /templates/:id/publish {id, status}. Changes need Owner, Admin or Developer.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_mailboxes.hpp"
#include "fake_service.hpp"

namespace kw::test {

// ASCII lower case of `text`, and whether its lower case holds `lower_needle` (the workspace
// routes' search rule).
std::string ws_lower(std::string_view text);
bool ws_holds(std::string_view text, const std::string& lower_needle);
// A positive number of the query, else `fallback`.
std::uint64_t ws_number(const FakeRequest& request, std::string_view name, std::uint64_t fallback);
// Whether a workspace role may change contacts and audiences (Owner and Admin), and the answer
// when it may not.
bool ws_may_manage(const std::string& role);
// Whether a workspace role may send e-mail and keep templates (Owner, Admin and Developer).
bool ws_may_send(const std::string& role);
FakeAnswer ws_forbidden();
// 400 with the message "{field}: {message}".
FakeAnswer ws_bad_request(std::string_view field, std::string_view message);
// A local part, one "@" and a dotted domain, without blanks or separators.
bool ws_is_address(std::string_view text);

struct FakeWsAudience {
  std::string id;
  std::string name;
  std::string color;
};

struct FakeWsCompany {
  std::string id;
  std::string name;
  std::string domain;
  std::string mono;
  std::string color;
  std::optional<std::string> logo_url;
  std::string status = "active";
  std::optional<std::string> category;
  std::optional<std::string> city;
  std::optional<std::string> country;
  std::optional<std::string> what;
  std::optional<std::string> team_size;
  std::optional<std::string> founded;
  std::optional<std::string> contact_email;
  std::optional<std::string> contact_phone;
  // The profile's other members (list and profile fields, the enrichment's state) as the routes
  // send them; the members above win over any of the same name.
  nlohmann::json profile = nlohmann::json::object();
  // An enrichment run of this company fails: the demo's unreadable website.
  bool site_unreadable = false;
};

// The company of `id` among `all`, or nullptr.
FakeWsCompany* ws_find_company(std::vector<FakeWsCompany>& all, const std::string& id);

struct FakeWsContact {
  std::string id;  // made when empty
  std::string name;
  std::string email;
  std::optional<std::string> role;
  std::optional<std::string> phone;
  std::string status = "subscribed";
  std::vector<std::string> audience_ids;
  std::optional<std::string> company_id;
  std::int64_t created_at = 0;  // Unix ms; 0: when added
  // How the contact's company is chosen: "auto" (company_id when given, else the company whose
  // domain or main domain is the e-mail's), "manual" (company_id, picked by hand) or "removed"
  // (unlinked by hand: no company, whatever the domain).
  std::string link_mode = "auto";
  // Found by enrichment: shown as held out of marketing while it is in no audience.
  bool held_out = false;
};

// What GET /auth/me and GET /workspace tell of the operator and its workspace.
struct FakeWorkspaceInfo {
  std::string name;       // the workspace's
  std::string user_name;  // the operator's
  std::string role = "Owner";
  std::string postal_address;  // empty: none yet
};

// A mailbox of the workspace beyond those it grants the operator.
struct FakeWsMailbox {
  std::string address;
  bool archived = false;
  bool can_send = true;
};

// A workspace template (GET /templates).
struct FakeWsTemplate {
  std::string id;  // made when empty
  std::string name;
  std::string status = "draft";  // or "published"
  std::string subject;
  std::string html;
};

// One personal copy a send queued.
struct FakeSentEmail {
  std::string contact_id;
  std::string to;
  std::string from;
  std::string subject;
  std::string body;  // filled: text, or HTML for a template
};

// One message a sandbox trapped.
struct FakeTrapped {
  std::string id;  // made when empty
  std::string subject;
  std::string from_name;
  std::string from_address;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::int64_t trapped_at = 0;  // Unix ms; 0: when trapped
  std::optional<std::string> body_html;
  std::optional<std::string> body_text;
  std::string transport = "smtp";
  std::optional<std::string> client_ip;
  std::vector<std::pair<std::string, std::string>> headers;
  bool read = false;
};

// An AI command-line tool installed where the workspace API runs.
struct FakeServerModel {
  std::string id;
  std::string label;
  std::string note;
};
struct FakeServerProvider {
  std::string id;
  std::string label;
  bool installed = true;
  std::string default_model;
  std::vector<FakeServerModel> models;
};

struct FakeResearchKey {
  std::string key;
  std::int64_t updated_at = 0;  // Unix ms
};

// The operator's enrichment agent: its settings (null: the defaults) and research keys.
struct FakeAgent {
  nlohmann::json settings;
  std::int64_t updated_at = 0;  // Unix ms; 0: never changed
  std::string updated_by_name;
  std::string updated_by_email;
  std::map<std::string, FakeResearchKey> keys;  // by provider
};

struct FakeSandbox {
  std::string id;  // made when empty
  std::string name;
  std::string project_label;
  std::string color = "#1795cf";
  bool inbound_live = false;
  std::string inbox_address;
  std::int64_t retention_days = 7;
  std::string username;   // made when empty
  std::string password;   // made when empty
  std::string api_token;  // made when empty
  std::vector<FakeTrapped> messages;
};

class FakeWorkspace {
 public:
  FakeWorkspace(FakeService& fake, FakeMailboxes& boxes, std::string prefix = "/v1");
  FakeWorkspace(const FakeWorkspace&) = delete;
  FakeWorkspace& operator=(const FakeWorkspace&) = delete;

  // Each takes the operator's (lower-case) e-mail.
  void set_info(const std::string& email, FakeWorkspaceInfo info);
  void add_audience(const std::string& email, FakeWsAudience audience);
  void add_company(const std::string& email, FakeWsCompany company);
  // Gives the contact's id.
  std::string add_contact(const std::string& email, FakeWsContact contact);
  std::vector<FakeWsContact> contacts(const std::string& email) const;
  // The operator's role in GET /auth/me ("Owner", "Admin", "Developer" or "Viewer").
  void set_role(const std::string& email, std::string role);
  void add_mailbox(const std::string& email, FakeWsMailbox mailbox);
  // Gives the template's id.
  std::string add_template(const std::string& email, FakeWsTemplate t);
  // The copies the sends queued so far, in order.
  std::vector<FakeSentEmail> sent(const std::string& email) const;
  // An offer of the workspace (GET /company-offers), ranked on each company's profile.
  void add_offer(const std::string& email, std::string name, std::string pitch, std::vector<std::string> triggers);
  // Gives the sandbox's id.
  std::string add_sandbox(const std::string& email, FakeSandbox sandbox);
  // Traps a message in the sandbox; false when the operator has no such sandbox.
  bool trap(const std::string& email, const std::string& sandbox_id, FakeTrapped message);
  // The AI tools GET /templates/ai/providers lists (the same for every operator).
  void set_server_providers(std::vector<FakeServerProvider> providers);
  // The server's own key of a research provider, used while a workspace has none of its own.
  void set_server_research_key(const std::string& provider, bool has_key);
  // The server's own AI (on at first). Off, GET /templates/ai/providers lists every tool as not
  // installed, the assistants answer 503 and opening lines 503 with the facts for the bridge.
  void set_server_ai(bool on);
  bool server_ai() const;
  // Where the fake serves an image of the demo's trapped mail.
  std::string asset_url(std::string_view name) const { return base_url_ + "/sandbox-assets/" + std::string(name); }

 private:
  struct Directory {
    FakeWorkspaceInfo info;
    std::vector<FakeWsAudience> audiences;
    std::vector<FakeWsCompany> companies;
    std::vector<FakeWsContact> contacts;
    std::vector<FakeSandbox> sandboxes;
    std::vector<nlohmann::json> offers;
    FakeAgent agent;
    std::vector<FakeWsMailbox> mailboxes;
    std::vector<FakeWsTemplate> templates;
    std::vector<FakeSentEmail> sent;
    std::map<std::string, FakeAnswer> sends_by_key;  // the first answer to each Idempotency-Key
  };
  using Handler = FakeAnswer (FakeWorkspace::*)(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  void route(FakeService& fake, const std::string& method, const std::string& pattern, Handler handler);

  FakeAnswer audiences(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer list_contacts(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer get_contact(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer create_contact(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer patch_contact(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer delete_contact(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer me(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer workspace(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer mailboxes(const FakeOperator& op, Directory& dir, const FakeRequest& request);

  nlohmann::json contact_json(const Directory& dir, const FakeWsContact& contact) const;

  void route_contacts(FakeService& fake, const std::string& prefix);
  FakeAnswer link_contact(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer delete_contacts(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer create_audience(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer patch_audience(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer delete_audience(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer add_members(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer remove_members(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer import_preview(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer import_contacts(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer export_contacts(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  // The company a contact is linked to (by hand or by its e-mail's domain), or none.
  static const FakeWsCompany* linked_company(const Directory& dir, const FakeWsContact& contact);
  static std::string company_link(const Directory& dir, const FakeWsContact& contact);
  std::string new_id();

  void route_companies(FakeService& fake, const std::string& prefix);
  FakeAnswer list_companies(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer get_company(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer create_company(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer patch_company(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer delete_company(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer enrich_company(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer review_company(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer add_found(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer dismiss_found(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer add_all_found(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer company_import_preview(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer import_companies(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer list_offers(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer create_offer(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer patch_offer(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer delete_offer(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer upload_logo(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer logo_from_url(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer delete_logo(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  nlohmann::json company_out(Directory& dir, FakeWsCompany& company, bool detail);
  static nlohmann::json ranked_offers(const Directory& dir, const FakeWsCompany& company);
  FakeAnswer found_answer(Directory& dir, FakeWsCompany& company, nlohmann::json added, std::int64_t skipped);
  FakeAnswer add_people_found(Directory& dir, FakeWsCompany& company, const std::vector<std::string>& ids,
                              const nlohmann::json& body);
  void route_sandboxes(FakeService& fake, const std::string& prefix);
  FakeAnswer list_sandboxes(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer create_sandbox(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer patch_sandbox(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer sandbox_credentials(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer reset_credentials(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer list_trapped(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer empty_trapped(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer get_trapped(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer delete_trapped(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer raw_trapped(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer read_all(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer api_send(const FakeRequest& request);
  void fill_sandbox(FakeSandbox& sandbox);
  nlohmann::json sandbox_json(const FakeSandbox& sandbox) const;
  nlohmann::json credentials_json(const FakeSandbox& sandbox) const;

  void route_agent(FakeService& fake, const std::string& prefix);
  FakeAnswer agent_settings(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer put_agent_settings(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer reset_agent_settings(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer prompt_preview(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer server_providers(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer research_keys(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer put_research_key(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer delete_research_key(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  nlohmann::json agent_json(const Directory& dir) const;
  nlohmann::json research_keys_json(const Directory& dir) const;

  void route_ai(FakeService& fake, const std::string& prefix);
  FakeAnswer ai_providers(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer company_ai_context(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer company_ai_assist(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer enrich_apply(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer opening_line(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer email_ai_context(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer email_ai_assist(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  void route_personalized(FakeService& fake, const std::string& prefix);
  FakeAnswer recipients(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer send_many(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer send_to_company(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer list_templates(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer get_template(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer template_html(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer create_template(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  FakeAnswer publish_template(const FakeOperator& op, Directory& dir, const FakeRequest& request);
  // The send's answer: the first one given to its Idempotency-Key, else `send()` kept under it.
  static FakeAnswer once_per_key(Directory& dir, const FakeRequest& request, const std::function<FakeAnswer()>& send);
  nlohmann::json recipient_values(const Directory& dir, const FakeWsContact& contact, const FakeWsCompany* company,
                                  const nlohmann::json& offer) const;
  bool server_ai_ = true;
  std::map<std::string, std::string> ai_tokens_;  // context token → company id, used once

  std::vector<FakeServerProvider> server_providers_;
  std::map<std::string, bool> server_research_keys_;

  std::string base_url_;  // the fake's own address, for the credentials' endpoints

  FakeMailboxes& boxes_;
  mutable std::mutex mu_;
  std::map<std::string, Directory> by_operator_;
  std::uint64_t ids_made_ = 0;
};

}  // namespace kw::test
