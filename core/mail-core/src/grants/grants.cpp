/*
 * Keeps one process-wide record of the paths that may be read and those that may be written. Allow
 * calls add a path, check calls turn a missing one into a file error, and clear forgets both sets.
 * A read grant gives no write access, nor the reverse.
 */
#include "mail_core/grants.hpp"

#include <mutex>
#include <set>

namespace kw::grants {
namespace {

struct Grants {
  std::mutex mu;
  std::set<std::filesystem::path> read;
  std::set<std::filesystem::path> write;
};

Grants& grants() {
  static Grants g;
  return g;
}

// Grants and checks compare absolute, lexically normal paths, so "a/../b" cannot pass for "b"
// and a relative path is read against the working directory once.
std::filesystem::path key(const std::filesystem::path& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  // With working directory /home/u, "docs/../a.txt" becomes "/home/u/a.txt"; if absolute fails,
  // the path as given is normalised instead.
  return (ec ? path : absolute).lexically_normal();
}

bool contains(const std::set<std::filesystem::path>& set, const std::filesystem::path& path) {
  if (path.empty()) return false;
  // The mutex is not recursive, so callers must not already hold it.
  std::lock_guard lock(grants().mu);
  return set.contains(key(path));
}

ApiError not_chosen() { return ApiError::file("the file was not chosen in a dialog"); }

}  // namespace

void allow_read(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::lock_guard lock(grants().mu);
  grants().read.insert(key(path));
}

void allow_write(const std::filesystem::path& path) {
  if (path.empty()) return;
  std::lock_guard lock(grants().mu);
  grants().write.insert(key(path));
}

// Only a reference is taken here, unlocked; contains locks before it reads the set.
bool may_read(const std::filesystem::path& path) { return contains(grants().read, path); }
bool may_write(const std::filesystem::path& path) { return contains(grants().write, path); }

Result<void> check_read(const std::filesystem::path& path) {
  if (!may_read(path)) return fail(not_chosen());
  return {};
}

Result<void> check_write(const std::filesystem::path& path) {
  if (!may_write(path)) return fail(not_chosen());
  return {};
}

void clear() {
  // One lock spans both clears, so no grant lands between them.
  std::lock_guard lock(grants().mu);
  grants().read.clear();
  grants().write.clear();
}

}  // namespace kw::grants
