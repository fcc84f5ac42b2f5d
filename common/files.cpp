/*
 * Replaces files atomically, reads them whole, moves damaged ones aside, clears leftover
 * temporaries and reads settings from the environment. A write goes to a temporary file in the
 * target's folder, which is flushed, renamed over the target and made durable by flushing the
 * folder. The name given to the temporary is the one the cleanup recognizes, so the two must
 * change together. Most failures are thrown as std::system_error built from errno.
 */
#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <random>
#include <system_error>

#include "common/log.hpp"
#include "common/text.hpp"

namespace ovra::files {
namespace {

// Reads errno at the moment of the call, so callers that close or unlink first save it and put it
// back.
[[noreturn]] void fail(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Makes a rename in `dir` durable. A folder we may write but not read, and
// systems that cannot flush a folder (EINVAL), are left as they are: the
// rename itself has happened.
void sync_dir(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  errno = e;
  if (rc != 0 && e != EINVAL) fail("cannot flush folder " + dir.string());
}

}  // namespace

// The temporary lies in the target's own folder because a rename cannot cross file systems.
// Readers see either the old content or the new, never a part. An exception from the final folder
// flush comes after the rename, so the new content is already in place then.
void write_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  const auto dir = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  std::random_device rd;
  std::string tmp_name;
  int fd = -1;
  // O_EXCL refuses a name that exists, and only that error draws a new random number, up to 16
  // times; any other error ends the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp_name = (dir / ("." + path.filename().string() + "." + std::to_string(rd()) + ".tmp")).string();
    fd = ::open(tmp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) fail("cannot create " + tmp_name);
  // The umask may have narrowed the bits; secrets need exactly `mode`.
  ::fchmod(fd, mode);
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    const auto n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      ::unlink(tmp_name.c_str());
      errno = e;
      fail("cannot write " + path.string());
    }
    // A write may take fewer bytes than asked for, so the loop goes on from where it stopped.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on a
  // file with missing content.
  if (::fsync(fd) != 0 || ::close(fd) != 0) {
    const int e = errno;
    ::unlink(tmp_name.c_str());
    errno = e;
    fail("cannot write " + path.string());
  }
  if (::rename(tmp_name.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp_name.c_str());
    errno = e;
    fail("cannot replace " + path.string());
  }
  sync_dir(dir);
}

// Returns the new name: the file's name with ".damaged-" and a UTC stamp. If that is taken, "-2",
// "-3" and so on up to "-100" are tried before it fails with EEXIST.
std::filesystem::path move_aside_damaged(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
  const std::string base = path.filename().string() + ".damaged-" + stamp;
  std::filesystem::path target;
  for (int n = 1;; ++n) {
    if (n > 100) {
      errno = EEXIST;
      fail("cannot move " + path.string() + " aside");
    }
    target = path.parent_path() / (n == 1 ? base : base + "-" + std::to_string(n));
    // link() never replaces an existing copy; the original name is then
    // dropped, so nothing is lost between the two steps.
    if (::link(path.c_str(), target.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) fail("cannot move " + path.string() + " aside");
      break;
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != EOPNOTSUPP) fail("cannot move " + path.string() + " aside");
    // A file system without hard links: a plain rename to a name seen free.
    struct stat st {};
    // lstat does not follow links, so a dangling symbolic link also counts as a taken name.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), target.c_str()) != 0) fail("cannot move " + path.string() + " aside");
    break;
  }
  // Narrows the copy to its owner if it can; a failure here is ignored because the move is done.
  // O_NOFOLLOW keeps the change of mode off the target of a symbolic link, and O_NONBLOCK keeps a
  // FIFO from blocking the open.
  const int fd = ::open(target.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  return target;
}

// Only a missing file gives nullopt. An empty file gives an empty string, and every other failure
// throws.
std::optional<std::string> read_all(const std::filesystem::path& path) {
  // Non-blocking so that a FIFO in the file's place cannot hold the caller;
  // it is refused below like any other file that is not a regular one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("cannot open " + path.string());
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    fail("cannot read " + path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // The type test sets no errno, so one is chosen for the exception.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fail("cannot read " + path.string() + " (not a regular file)");
  }
  std::string out;
  char buf[16384];
  for (;;) {
    // Reads until end of file and does not rely on the size from fstat, so a file that grows
    // meanwhile is handled.
    const auto n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::close(fd);
      errno = e;
      fail("cannot read " + path.string());
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Accepts a dot, the target's name, a dot, 1 to 10 digits and ".tmp"; apart from the target that
// is at least 7 characters. For ".a.json.42.tmp" and "a.json", the rest is ".42.tmp" and the
// digits are "42". Ten digits are enough for a 32-bit random number, at most 4294967295.
bool is_temporary_of(std::string_view name, std::string_view target) {
  if (target.empty() || name.size() < target.size() + 7) return false;
  if (name[0] != '.' || name.substr(1, target.size()) != target) return false;
  std::string_view rest = name.substr(1 + target.size());
  if (rest.front() != '.' || !rest.ends_with(".tmp")) return false;
  const std::string_view digits = rest.substr(1, rest.size() - 5);
  if (digits.empty() || digits.size() > 10) return false;
  for (char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// Does its best without reporting errors: a folder that cannot be opened gives 0, and an error
// while listing ends the loop. Call it when no write_atomic is running on these targets, since
// that write would lose its temporary file and fail at the rename.
std::size_t remove_leftover_temporaries(const std::filesystem::path& dir, const std::vector<std::string>& targets) {
  std::size_t removed = 0;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    bool ours = false;
    for (const auto& t : targets) ours = ours || is_temporary_of(name, t);
    if (!ours) continue;
    std::error_code kind_ec;
    // is_regular_file follows symbolic links, so links need the second test to be left alone.
    if (!it->is_regular_file(kind_ec) || it->is_symlink(kind_ec)) continue;
    std::error_code rm_ec;
    if (std::filesystem::remove(it->path(), rm_ec)) ++removed;
  }
  return removed;
}

// Keeps an unset variable (nullopt) apart from one set to nothing (an empty string).
std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::chrono::seconds seconds_setting(const char* name, std::chrono::seconds fallback, std::chrono::seconds max) {
  const auto raw = env(name);
  if (!raw) return fallback;
  const std::string value = text::trim(*raw);
  long long seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // The whole trimmed value must be a number, so "10s" is refused because parsing stops at the
  // "s"; a number too large for long long is refused through ec. An unset variable has already
  // returned the fallback without a warning.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || seconds < 1 ||
      seconds > max.count()) {
    log::warning("[Nuvrel] {}=\"{}\" ignored: whole seconds from 1 to {} expected; using {}", name,
                 text::sanitize_utf8(text::prefix(value, 40)), max.count(), fallback.count());
    return fallback;
  }
  return std::chrono::seconds(seconds);
}

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // If the link cannot be read, the current folder stands in for the program's own.
  if (ec) return std::filesystem::current_path();
  return exe.parent_path();
}

}  // namespace ovra::files
