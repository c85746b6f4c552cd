// A fake of the local AI bridge that the page reaches over loopback HTTP (the program the user
// runs beside the AI tools on their own computer), and the assistant answers it shares with the
// fake's server-side AI routes.
//
//   kw::test::FakeAiBridge bridge;        // 127.0.0.1, a free port
//   bridge.url();                         // "http://127.0.0.1:<port>"
//
// Routes (each also answers its CORS preflight):
//   GET /ping        {paired, version}
//   POST /pair       after a short wait {paired: true}; once denied (`deny`) 403 {error: {code:
//                    "denied", message}}
//   GET /providers   {bridge: {version, machine}, providers: [claude installed (two models), codex not]}
//   POST /opening-line {provider, model, facts, avoid}   {line, provider, model}
//   POST /company-assist, POST /email-assist   a stream of one JSON object per line, sent in
//                    small chunks that cut lines and characters apart, with short pauses
// A request whose Host is not a loopback name is refused (403), so a page elsewhere cannot reach
// it by renaming this computer. CORS answers only loopback origins and "kw-app://localhost",
// with Access-Control-Allow-Private-Network for the browser's preflight.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"

namespace kw::test {

// The event lines (each ending in "\n") of a company assistant's answer to `message` about the
// company that `context` describes ({company: {name, domain, ...}}). Asking for people, a logo,
// social media or categories (or an enrichment: `enrich`) adds them to the result.
std::vector<std::string> fake_company_assist_lines(const nlohmann::json& context, std::string_view message,
                                                   std::string_view provider, std::string_view model, bool enrich);
// The event lines of an e-mail assistant's answer: a draft with subject and body.
std::vector<std::string> fake_email_assist_lines(const nlohmann::json& context, std::string_view message,
                                                 std::string_view model);
// The text member `key` of a JSON object, else `fallback`.
std::string json_text(const nlohmann::json& object, const char* key, std::string fallback = {});
// One line of a stream.
std::string ndjson_line(const nlohmann::json& event);
// A stream body's chunks: `lines` joined, then cut every `size` bytes (inside lines and inside
// multi-byte characters).
std::vector<std::string> cut_stream(const std::vector<std::string>& lines, std::size_t size);

class FakeAiBridge {
 public:
  // How the next assist streams end (then back to `Normal`).
  enum class Ending { Normal, NoResult, ErrorLine, NoFinalLineFeed };

  explicit FakeAiBridge(int port = 0);
  ~FakeAiBridge();
  FakeAiBridge(const FakeAiBridge&) = delete;
  FakeAiBridge& operator=(const FakeAiBridge&) = delete;

  std::string url() const { return service_.url(); }
  int port() const { return service_.port(); }
  FakeService& service() { return service_; }

  // The next pairing is refused in the terminal, and the pairing so far is forgotten.
  void deny();
  void set_version(int version);
  void set_paired(bool paired);
  bool paired() const;
  void set_pair_delay_ms(std::int64_t ms);
  void set_pause_ms(std::int64_t ms);
  void set_ending(Ending ending);

 private:
  FakeAnswer with_cors(const FakeRequest& request, FakeAnswer answer) const;
  FakeAnswer stream(std::vector<std::string> lines);
  void route(const std::string& method, const std::string& path, FakeHandler handler);

  FakeService service_;
  mutable std::mutex mu_;
  bool paired_ = false;
  bool deny_next_ = false;
  int version_ = 13;
  std::int64_t pair_delay_ms_ = 400;
  std::int64_t pause_ms_ = 15;
  Ending ending_ = Ending::Normal;
  std::vector<std::jthread> writers_;
};

}  // namespace kw::test
