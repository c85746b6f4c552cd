#include "rpc/rpc_args.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "changes/changes.hpp"
#include "compose/compose_files.hpp"
#include "contacts/contacts.hpp"
#include "inboxes/inboxes.hpp"
#include "list/list.hpp"
#include "view/view.hpp"

namespace kw {
namespace {

using kw::Json;

template <class T>
Json to_json(const T& v) {
  return Json(v);
}
template <class T>
Json to_json(const std::optional<T>& v) {
  return v ? Json(*v) : Json();
}

// Runs a reader and gives "ok:<value as JSON>" or "err:<message>" for compact tables.
template <class T>
std::string outcome(const Result<T>& r) {
  if (!r) {
    EXPECT_EQ(r.error().code, "bad_argument");
    EXPECT_EQ(r.error().kind, ErrorKind::Refused);
    return "err:" + r.error().message;
  }
  return "ok:" + to_json(*r).dump();
}

struct Case {
  const char* args;
  std::function<std::string(const Json&)> read;
  const char* expected;
};

TEST(ArgReaders, TableOfCases) {
  auto limit = [](const Json& a) { return outcome(rpc::arg_limit(a)); };
  auto index = [](const Json& a) { return outcome(rpc::arg_index(a)); };
  auto undo = [](const Json& a) { return outcome(rpc::arg_undo_ms(a)); };
  auto until = [](const Json& a) { return outcome(rpc::arg_opt_i64(a, "until")); };
  auto ask = [](const Json& a) { return outcome(rpc::arg_bool(a, "ask")); };
  auto ask_password = [](const Json& a) { return outcome(rpc::arg_opt_bool(a, "askPassword")); };
  auto account = [](const Json& a) { return outcome(rpc::arg_string(a, "accountId")); };
  auto opt_account = [](const Json& a) { return outcome(rpc::arg_opt_string(a, "accountId")); };
  auto ids = [](const Json& a) { return outcome(rpc::arg_string_list(a, "ids")); };
  auto cc = [](const Json& a) { return outcome(rpc::arg_opt_string_list(a, "cc")); };
  auto vars = [](const Json& a) { return outcome(rpc::arg_variables(a)); };
  auto rule = [](const Json& a) { return "ok:" + rpc::arg_value(a, "rule").dump(); };
  auto data = [](const Json& a) {
    auto d = rpc::arg_data(a);
    return d ? "ok:" + d->dump() : std::string("none");
  };

  const Case cases[] = {
      {R"({"limit":4294967295})", limit, "ok:4294967295"},
      {R"({"limit":-1})", limit, "err:limit: invalid value: found an integer out of range, expected u32"},
      {R"({"limit":4294967296})", limit, "err:limit: invalid value: found an integer out of range, expected u32"},
      {R"({"limit":10.0})", limit, "err:limit: invalid type: found a floating-point number, expected u32"},
      {R"({"limit":null})", limit, "ok:null"},
      {R"({})", limit, "ok:null"},
      {R"({"index":0})", index, "ok:0"},
      {R"({"index":-1})", index, "err:index: invalid value: found an integer out of range, expected u64"},
      {R"({"index":1.5})", index, "err:index: invalid type: found a floating-point number, expected u64"},
      {R"({})", index, "err:index: invalid type: found null, expected u64"},
      {R"({"index":18446744073709551616})", index,
       "err:index: invalid type: found a floating-point number, expected u64"},
      {R"({"undoMs":0})", undo, "ok:0"},
      {R"({"until":9223372036854775807})", until, "ok:9223372036854775807"},
      {R"({"until":9223372036854775808})", until,
       "err:until: invalid value: found an integer out of range, expected i64"},
      {R"({"until":-9223372036854775808})", until, "ok:-9223372036854775808"},
      {R"({"until":1e3})", until, "err:until: invalid type: found a floating-point number, expected i64"},
      {R"({"ask":"true"})", ask, "err:ask: invalid type: found a string, expected a boolean"},
      {R"({"ask":1})", ask, "err:ask: invalid type: found an integer, expected a boolean"},
      {R"({"ask":false})", ask, "ok:false"},
      {R"({"askPassword":null})", ask_password, "ok:null"},
      {R"({"accountId":""})", account, "ok:\"\""},
      {R"({"accountId":"  a1  "})", account, "ok:\"  a1  \""},
      {R"({"AccountId":"a1"})", account, "err:accountId: invalid type: found null, expected a string"},
      {R"({"AccountId":"a1"})", opt_account, "ok:null"},
      {R"({"ids":[]})", ids, "ok:[]"},
      {R"({"ids":["a",2]})", ids, "err:ids: invalid type: found an integer, expected a string"},
      {R"({"ids":"a"})", ids, "err:ids: invalid type: found a string, expected a sequence"},
      {R"({"cc":["x@y.test"]})", cc, "ok:[\"x@y.test\"]"},
      {R"({"variables":{}})", vars, "ok:{}"},
      {R"({"variables":{"b":"2","a":"1"}})", vars, "ok:{\"a\":\"1\",\"b\":\"2\"}"},
      {R"({"variables":{"a":1}})", vars, "err:variables: invalid type: found an integer, expected a string"},
      {R"({"variables":null})", vars, "ok:null"},
      {R"({"rule":5})", rule, "ok:5"},
      {R"({})", rule, "ok:null"},
      {R"({"data":[1]})", data, "ok:[1]"},
      {R"({"data":null})", data, "none"},
      // A non-object args reads every key as missing.
      {R"(null)", account, "err:accountId: invalid type: found null, expected a string"},
      {R"(["accountId"])", account, "err:accountId: invalid type: found null, expected a string"},
      {R"([1])", opt_account, "ok:null"},
      {R"("x")", limit, "ok:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(c.read(Json::parse(c.args)), c.expected);
  }
}

TEST(ArgReaders, RefusalsNeverQuoteTheFoundValue) {
  // A secret sent with the wrong type must not reach the message (and so the log).
  const char* secrets[] = {R"({"password":123456})", R"({"password":["hunter2-secret"]})",
                           R"({"password":{"v":"hunter2-secret"}})", R"({"password":true})"};
  for (const char* args : secrets) {
    auto r = rpc::arg_string(Json::parse(args), "password");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message.find("123456"), std::string::npos);
    EXPECT_EQ(r.error().message.find("hunter2"), std::string::npos);
  }
  auto code = rpc::arg_opt_string(Json::parse(R"({"code":123456})"), "code");
  ASSERT_FALSE(code);
  EXPECT_EQ(code.error().message, "code: invalid type: found an integer, expected a string");
  auto limit = rpc::arg_limit(Json::parse(R"({"limit":98765432100})"));
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().message.find("98765432100"), std::string::npos);
}

TEST(RecordReaders, TableOfCases) {
  auto list = [](const Json& a) {
    auto r = ListQuery::deserialize(a);
    return r ? "ok:" + r->folder + (r->account_id ? "," + *r->account_id : "") +
                   (r->limit ? ",limit=" + std::to_string(*r->limit) : "")
             : "err:" + r.error().message;
  };
  auto view = [](const Json& a) {
    auto r = ViewState::deserialize(a);
    return r ? "ok:" + r->folder + (r->focused ? ",focused" : "") : "err:" + r.error().message;
  };
  auto change = [](const Json& a) {
    auto r = FlagChange::deserialize(a);
    return r ? std::string("ok:") + (r->conversation ? "conversation" : "single") +
                   (r->unread ? (*r->unread ? ",unread" : ",read") : "")
             : "err:" + r.error().message;
  };
  auto inbox = [](const Json& a) {
    auto r = NewInbox::deserialize(a);
    return r ? "ok:" + r->local_part + (r->add_to_app ? ",add" : "") + (r->password ? ",pw" : "")
             : "err:" + r.error().message;
  };
  auto request = [](const Json& a) {
    auto r = WorkspaceRequest::deserialize(a);
    return r ? "ok:" + r->method + " " + r->path + (r->body ? " " + *r->body : "") : "err:" + r.error().message;
  };
  auto contacts = [](const Json& a) {
    auto r = ContactsQuery::deserialize(a);
    if (!r) return "err:" + r.error().message;
    if (!*r) return std::string("none");
    return "ok:" + (*r)->q.value_or("-") + "," + ((*r)->page ? std::to_string(*(*r)->page) : "-");
  };
  auto files = [](const Json& a) {
    auto r = PickedFile::deserialize(a);
    if (!r) return "err:" + r.error().message;
    std::string out = "ok:" + std::to_string(r->size());
    for (const auto& f : *r)
      out += "," + f.id + "/" + f.filename + "/[" + f.content_type + "]/" + std::to_string(f.size_bytes);
    return out;
  };

  const Case cases[] = {
      {R"({"query":{"folder":"inbox"}})", list, "ok:inbox"},
      {R"({"query":{"folder":"inbox","accountId":"a1","limit":20,"extra":5}})", list, "ok:inbox,a1,limit=20"},
      {R"({"query":{"accountId":"a1"}})", list, "err:query: missing field `folder`"},
      {R"({"query":{"Folder":"inbox"}})", list, "err:query: missing field `folder`"},
      {R"({"query":{"folder":"inbox","limit":-1}})", list,
       "err:query: invalid value: found an integer out of range in field `limit`, expected u32"},
      {R"({"query":null})", list, "err:query: invalid type: found null, expected struct ListQuery"},
      {R"({"query":"inbox"})", list, "err:query: invalid type: found a string, expected struct ListQuery"},
      {R"({"view":{"focused":"yes"}})", view, "err:view: invalid type: found a string, expected a boolean"},
      {R"({"view":{"focused":false,"folder":"sent","accountId":null}})", view, "ok:sent"},
      {R"({"view":{"focused":true}})", view, "err:view: missing field `folder`"},
      {R"({"view":null})", view, "err:view: invalid type: found null, expected struct ViewState"},
      {R"({"change":{}})", change, "ok:single"},
      {R"({"change":{"unread":false,"conversation":true}})", change, "ok:conversation,read"},
      {R"({"change":{"conversation":null}})", change, "err:change: invalid type: found null, expected a boolean"},
      {R"({"inbox":{"localPart":"","addToApp":true}})", inbox, "ok:,add"},
      {R"({"inbox":{"displayName":"Sales"}})", inbox, "err:inbox: missing field `localPart`"},
      {R"({"request":{"path":"/x"}})", request, "err:request: missing field `method`"},
      {R"({"request":{}})", request, "err:request: missing field `method`"},
      {R"({"request":{"method":"GET","path":"/x","body":"%%not base64"}})", request, "ok:GET /x %%not base64"},
      {R"({})", contacts, "none"},
      {R"({"query":null})", contacts, "none"},
      {R"({"query":{"q":"ann","page":2}})", contacts, "ok:ann,2"},
      {R"({"query":{"page":-1}})", contacts,
       "err:query: invalid value: found an integer out of range in field `page`, expected u32"},
      {R"({"query":{"q":"ann","pageSize":4294967296}})", contacts,
       "err:query: invalid value: found an integer out of range in field `pageSize`, expected u32"},
      {R"({"files":[{"id":"f1","filename":"a.pdf","sizeBytes":-1}]})", files,
       "err:files: invalid value: found an integer out of range in field `sizeBytes`, expected u64"},
      {R"({"files":[]})", files, "ok:0"},
      {R"({"files":[{"id":"f1","filename":"a.pdf","sizeBytes":10}]})", files, "ok:1,f1/a.pdf/[]/10"},
      {R"({"files":[{"id":"f1","filename":"a.pdf","sizeBytes":1.0}]})", files,
       "err:files: invalid type: found a floating-point number, expected u64"},
      {R"({"files":[{"sizeBytes":1}]})", files, "err:files: missing field `id`"},
      {R"({"files":[{"id":"f1","sizeBytes":1}]})", files, "err:files: missing field `filename`"},
      {R"({"files":[{"id":"f1","filename":"a"}]})", files, "err:files: missing field `sizeBytes`"},
      {R"({"files":[{"id":"f1","filename":"a","sizeBytes":1}, null]})", files,
       "err:files: invalid type: found null, expected struct PickedFile"},
      {R"({"files":{"id":"f1","filename":"a","sizeBytes":1}})", files,
       "err:files: invalid type: found a map, expected a sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(c.read(Json::parse(c.args)), c.expected);
  }
}

TEST(RecordReaders, TypeFaultIsFoundBeforeAMissingField) {
  // "accountId" sorts before "folder": a bad accountId is reported although folder is missing too.
  auto r = ListQuery::deserialize(Json::parse(R"({"query":{"accountId":7}})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "query: invalid type: found an integer, expected a string");
}

}  // namespace
}  // namespace kw
