// The fake mailbox's model of one mailbox, shared by the files of FakeMail.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fake_mail.hpp"

namespace kw::test {

struct FakeMail::Box {
  std::string mailbox_id;
  std::map<std::string, FakeMessage> messages;  // by id
  // (received_at, id), newest first: the order of every listing.
  std::set<std::pair<std::int64_t, std::string>, std::greater<>> order;
  std::map<std::string, std::set<std::string>> threads;  // thread id -> message ids
  std::vector<FakeLabel> labels;
  // The feed: the latest change of each message, by sequence number.
  std::map<std::uint64_t, std::string> changes;
  std::map<std::string, std::uint64_t> change_of;
  std::uint64_t seq = 0;
  std::uint64_t epoch = 0;
  bool reset_once = false;
};

}  // namespace kw::test
