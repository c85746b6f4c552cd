// How the `mail` fuzz target turns fuzz bytes into one call of the engine's door, shared with the
// unit test that replays its corpus (fuzz/corpus/mail_rpc). The engine is a real one on a
// temporary data folder whose service address is a closed port on 127.0.0.1, so calls that need
// the service fail at once with a network error and nothing leaves the machine.
//
// The first byte picks the method: below 0x80 one the engine serves, from 0x80 any name of the
// allow-list, 0xFF none (the rest is the whole payload). The rest is the JSON text of the
// arguments, read as the shell reads the page's payload. Each run checks what must hold of every
// answer and gives the first rule broken ("" when none).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kw_base/json.hpp"
#include "mail_core/engine.hpp"
#include "mail_core/rpc.hpp"
#include "rpc/rpc_arms.hpp"
#include "workspace/workspace.hpp"

namespace kw::fuzz {

// A service address where nothing listens.
inline constexpr std::string_view CLOSED_SERVICE = "http://127.0.0.1:9/v1";

inline std::string check_mail_answer(const rpc::MailAnswer& answer, bool built_payload) {
  using Kind = rpc::MailAnswer::Kind;
  switch (answer.kind) {
    case Kind::Ok:
      // The page parses it: the text must be one JSON value.
      return json::parse(answer.text) ? "" : "a result that is not JSON text";
    case Kind::Err: {
      const auto code = answer.value.find("code");
      if (code == answer.value.end() || !code->is_string() || code->get<std::string>().empty()) {
        return "an envelope without a code";
      }
      // Bad arguments are refused by the arms with their own codes; "internal" means an
      // exception got out of one.
      if (*code == "internal") return "an exception escaped the call";
      (void)answer.value.dump();
      return "";
    }
    case Kind::Rejected:
      if (built_payload) return "a payload with a method and arguments was rejected";
      return answer.text.empty() ? "a rejection without a text" : "";
  }
  return "an answer of no kind";
}

inline std::string call_mail(Engine& engine, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return "";
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto parsed = json::parse(rest);
  if (!parsed) return "";  // the page's payloads are JSON texts

  nlohmann::json payload;
  const std::uint8_t pick = data[0];
  const bool built = pick != 0xFF;
  std::string_view method;
  if (pick < 0x80) {
    const auto served = rpc::arms();
    method = served[pick % served.size()].name;
  } else if (built) {
    method = rpc::MAIL_METHODS[(pick - 0x80) % rpc::MAIL_METHODS.size()];
  }
  if (built) {
    payload = {{"method", method}, {"args", std::move(*parsed)}};
  } else {
    payload = std::move(*parsed);
  }
  // A held Google sign-in would make googleFinish poll the closed port for minutes.
  workspace::google_cancel(engine);
  return check_mail_answer(rpc::mail(engine, payload), built);
}

}  // namespace kw::fuzz
