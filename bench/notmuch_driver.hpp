// list_bench's comparison with another mail index: the seeded store's messages written as a
// Maildir, indexed by `notmuch_compare` (notmuch_compare.c, built beside the benchmarks where
// libnotmuch is installed), and that program driven through a pipe, so its searches are timed in
// turns with the engine's in one run.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "mail_core/engine.hpp"
#include "store/store.hpp"

namespace kw::bench {

// A message's Message-ID: its store id at a made-up host, so that the two indexes' answers can
// be compared.
inline std::string maildir_message_id(std::string_view id) { return fmt::format("{}@seed.kestrel.test", id); }

// Writes every stored message with its full-text row into `root`/cur/ as one file: the headers
// from the message row (the seed's texts are ASCII), the row's snippet and body text as the body,
// so both indexes read the same words in the same fields.
inline void write_maildir(Engine& engine, const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "cur");
  std::filesystem::create_directories(root / "new");
  std::filesystem::create_directories(root / "tmp");
  auto db = engine.db();
  auto written = db.each(
      "SELECT m.id, m.from_name, m.from_addr, m.to_addr, m.cc, f.subject, f.snippet, f.body, m.received_at "
      "FROM messages_fts f JOIN messages m ON m.id = f.message_id",
      [&](const store::Statement& row) -> Result<void> {
        const std::string id(row.raw_text(0).value_or(""));
        const auto text = [&](int column) { return std::string(row.raw_text(column).value_or("")); };
        auto received = row.integer(8);
        if (!received) return fail(received.error());
        const std::time_t seconds = static_cast<std::time_t>(*received / 1000);
        std::tm utc{};
        gmtime_r(&seconds, &utc);
        char date[64];
        std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
        std::string out = fmt::format("Message-ID: <{}>\nDate: {}\nFrom: \"{}\" <{}>\nTo: {}\n", maildir_message_id(id),
                                      date, text(1), text(2), text(3));
        if (!text(4).empty()) out += fmt::format("Cc: {}\n", text(4));
        out += fmt::format("Subject: {}\nMIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\n\n{}\n\n{}\n",
                           text(5), text(6), text(7));
        std::ofstream(root / "cur" / (id + ":2,"), std::ios::binary) << out;
        return {};
      });
  if (!written) {
    std::fprintf(stderr, "list_bench: maildir: %s\n", written.error().message.c_str());
    std::exit(1);
  }
}

// The comparison program, serving one index through its standard input and output.
class NotmuchIndex {
 public:
  // The index of `root` (a Maildir written by write_maildir), built on first use; none when the
  // program is not beside the benchmark (built only where libnotmuch is installed).
  static std::optional<NotmuchIndex> open(const std::filesystem::path& program, const std::filesystem::path& root,
                                          Engine& engine) {
    if (!std::filesystem::exists(program)) return std::nullopt;
    if (!std::filesystem::exists(root / "indexed")) {
      std::filesystem::remove_all(root);
      std::fprintf(stderr, "list_bench: writing the messages as a Maildir in %s\n", root.c_str());
      write_maildir(engine, root);
      std::fprintf(stderr, "list_bench: indexing them with %s\n", program.c_str());
      const std::string command = fmt::format("'{}' index '{}' >&2", program.string(), root.string());
      if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "list_bench: the comparison index could not be built\n");
        std::exit(1);
      }
      // The index keeps everything its searches read (ids, dates, senders, subjects): the files
      // would only take the disk's space.
      std::filesystem::remove_all(root / "cur");
      std::ofstream(root / "indexed") << "indexed\n";
    }
    return NotmuchIndex(program, root);
  }

  NotmuchIndex(NotmuchIndex&& other) noexcept : pid_(other.pid_), to_(other.to_), from_(other.from_) {
    other.pid_ = -1;
    other.to_ = other.from_ = nullptr;
  }
  NotmuchIndex(const NotmuchIndex&) = delete;
  ~NotmuchIndex() {
    if (to_) {
      std::fputs("quit\n", to_);
      std::fclose(to_);
    }
    if (from_) std::fclose(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }

  // Closes and opens the index again (its caches empty); the time it took.
  double reopen() { return std::stod(ask("open")); }
  // The newest 200 matches, timed by the program: the milliseconds, and of them the processor's.
  struct Timed {
    double ms;
    double cpu_ms;
  };
  Timed search(const std::string& query) {
    const std::string line = ask("search " + query);
    double ms = 0, cpu = 0;
    long rows = 0;
    std::size_t bytes = 0;
    long long last = 0;
    if (std::sscanf(line.c_str(), "%lf %ld %zu %lld %lf", &ms, &rows, &bytes, &last, &cpu) != 5) {
      std::fprintf(stderr, "list_bench: the comparison index answered \"%s\" to a search\n", line.c_str());
      std::exit(1);
    }
    return {ms, cpu};
  }
  // Every message id that matches.
  std::set<std::string> ids(const std::string& query) {
    std::fprintf(to_, "ids %s\n", query.c_str());
    std::fflush(to_);
    std::set<std::string> out;
    for (std::string line = read_line(); line != "."; line = read_line()) out.insert(line);
    return out;
  }

 private:
  NotmuchIndex(const std::filesystem::path& program, const std::filesystem::path& root) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::exit(1);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      execl(program.c_str(), program.c_str(), "serve", root.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }

  std::string read_line() {
    std::string line;
    for (int c = std::fgetc(from_); c != EOF && c != '\n'; c = std::fgetc(from_)) line += static_cast<char>(c);
    return line;
  }

  std::string ask(const std::string& command) {
    std::fprintf(to_, "%s\n", command.c_str());
    std::fflush(to_);
    std::string line = read_line();
    if (line.empty() || line.starts_with("error")) {
      std::fprintf(stderr, "list_bench: the comparison index answered \"%s\" to %s\n", line.c_str(), command.c_str());
      std::exit(1);
    }
    return line;
  }

  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

}  // namespace kw::bench
