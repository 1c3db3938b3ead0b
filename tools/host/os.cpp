/*
 * Puts signals, descriptors, files, folders and browser start behind one set of functions, with
 * the Windows and POSIX variants chosen at compile time. The signal handler and
 * InterruptRequested() share one flag, which nothing here clears, so callers have to poll it.
 * TraceSilencer changes descriptor 1 for the whole process from its constructor to its destructor.
 * AppendFile owns one descriptor, with -1 meaning closed, and flushes it to the disk before
 * letting it go.
 */
#include "host/os.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <thread>
extern char **environ;
#endif

namespace vaxto::tool {

namespace {

// A signal handler may write this type without tearing, and volatile makes a polling loop read it
// afresh.
volatile sig_atomic_t interrupt_flag = 0;

extern "C" void OnInterrupt(int signal_number) {
  interrupt_flag = 1;
  // The next one is not caught: a user can still end a capture that does not stop.
  signal(signal_number, SIG_DFL);
}

#if defined(_WIN32)
// These wrappers give both platforms the same names, so TraceSilencer needs no conditional code.
int DupFd(int fd) { return _dup(fd); }
int Dup2Fd(int from, int to) { return _dup2(from, to); }
int CloseFd(int fd) { return _close(fd); }
int OpenNullDevice() { return _open("NUL", _O_WRONLY); }
FILE *OpenFdStream(int fd) { return _fdopen(fd, "w"); }
#else
int DupFd(int fd) { return dup(fd); }
int Dup2Fd(int from, int to) { return dup2(from, to); }
int CloseFd(int fd) { return close(fd); }
int OpenNullDevice() { return open("/dev/null", O_WRONLY | O_CLOEXEC); }
FILE *OpenFdStream(int fd) { return fdopen(fd, "w"); }
#endif

}  // namespace

void SleepMilliseconds(int ms) {
#if defined(_WIN32)
  Sleep(static_cast<DWORD>(ms));
#else
  // The nanosecond part must stay below one second: 1500 ms becomes 1 s and 500000000 ns.
  timespec delay{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  // When a signal interrupts the sleep, nanosleep stores the time left in delay, so the loop
  // sleeps only the remainder. An interrupt request therefore does not shorten the wait.
  while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
  }
#endif
}

bool StderrIsTerminal() {
#if defined(_WIN32)
  return _isatty(_fileno(stderr)) != 0;
#else
  return isatty(fileno(stderr)) != 0;
#endif
}

void InstallInterruptHandler() {
  signal(SIGINT, OnInterrupt);
  signal(SIGTERM, OnInterrupt);
}

bool InterruptRequested() { return interrupt_flag != 0; }

void IgnoreOutputSignals() {
#if !defined(_WIN32)
  // With these signals ignored, the write itself fails with EPIPE or EFBIG.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
#endif
}

TraceSilencer::TraceSilencer(bool silence) {
  if (!silence) return;
  // Text already buffered must leave before descriptor 1 moves, or it would end up in the null
  // device.
  fflush(stdout);
  const int saved = DupFd(1);
  if (saved < 0) return;
  const int null_fd = OpenNullDevice();
  // On a failure the constructor gives back what it opened and leaves saved_fd_ at -1: results()
  // stays stdout and the destructor does nothing.
  if (null_fd < 0 || Dup2Fd(null_fd, 1) < 0) {
    if (null_fd >= 0) CloseFd(null_fd);
    CloseFd(saved);
    return;
  }
  CloseFd(null_fd);
  // The results stream gets its own descriptor, so closing it leaves `saved_fd_` usable.
  const int results_fd = DupFd(saved);
  FILE *results = results_fd >= 0 ? OpenFdStream(results_fd) : nullptr;
  if (results == nullptr) {
    if (results_fd >= 0) CloseFd(results_fd);
    // Descriptor 1 already points at the null device here, so it has to be put back before saved
    // is closed.
    Dup2Fd(saved, 1);
    CloseFd(saved);
    return;
  }
  saved_fd_ = saved;
  results_ = results;
}

TraceSilencer::~TraceSilencer() {
  if (saved_fd_ < 0) return;
  // Writes out what the results stream still holds and closes it; a pointer kept from results() is
  // invalid from here on.
  fclose(results_);
  // Trace lines still in stdout's buffer belong to the null device.
  fflush(stdout);
  Dup2Fd(saved_fd_, 1);
  CloseFd(saved_fd_);
}

bool IsDirectory(const std::string &path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && (info.st_mode & S_IFMT) == S_IFDIR;
}

bool PathExists(const std::string &path) {
  struct stat info;
#if defined(_WIN32)
  return stat(path.c_str(), &info) == 0;
#else
  // lstat looks at the link itself, so a link whose target is gone still counts as an existing
  // name.
  return lstat(path.c_str(), &info) == 0;
#endif
}

bool MoveIntoPlace(const std::string &from, const std::string &to, std::string *error) {
#if defined(_WIN32)
  if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return true;
  }
  *error =
      "cannot rename " + from + " to " + to + " (error " + std::to_string(GetLastError()) + ")";
  return false;
#else
  if (rename(from.c_str(), to.c_str()) == 0) return true;
  *error = "cannot rename " + from + " to " + to + ": " + strerror(errno);
  return false;
#endif
}

void SyncNamedToDisk(const std::string &path) {
#if defined(_WIN32)
  (void)path;
#else
  // Read-only is enough for fsync, and a folder cannot be opened for writing.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
#endif
}

void SyncFolderOf(const std::string &path) {
  const size_t slash = path.find_last_of("/\\");
  // The slash is kept so that a name in the root, such as "/x", gives "/" and not an empty path.
  SyncNamedToDisk(slash == std::string::npos ? "." : path.substr(0, slash + 1));
}

std::vector<std::string> FolderEntries(const std::string &folder) {
  std::vector<std::string> names;
#if defined(_WIN32)
  std::string pattern = folder.empty() ? std::string(".") : folder;
  // The search takes a pattern, not a folder: "data" becomes "data\*".
  if (pattern.back() != '/' && pattern.back() != '\\') pattern += '\\';
  pattern += '*';
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA(pattern.c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    if (name != "." && name != "..") names.push_back(name);
  } while (FindNextFileA(search, &found));
  FindClose(search);
#else
  DIR *dir = opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
#endif
  return names;
}

bool LocalTime(time_t when, struct tm *local) {
#if defined(_WIN32)
  return localtime_s(local, &when) == 0;
#else
  return localtime_r(&when, local) != nullptr;
#endif
}

bool StartBrowser(const std::string &url, std::string *error,
                  std::function<void(const std::string &)> failed_later) {
#if defined(_WIN32)
  (void)failed_later;
  // ShellExecute's result is a number dressed as a handle: above 32 means started.
  const auto result = reinterpret_cast<intptr_t>(
      ShellExecuteA(nullptr, "open", url.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result > 32) return true;
  *error = "the system's handler for web addresses (error " + std::to_string(result) + ")";
  return false;
#else
  // argv takes pointers to non-const characters, hence the writable array and the copy of url.
  char program[] = "xdg-open";
  std::string argument = url;
  char *argv[] = {program, argument.data(), nullptr};
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp returns the error number itself, so zero is the only success.
  const int spawned = posix_spawnp(&pid, program, &quiet, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0) {
    *error = "xdg-open";
    return false;
  }
  // It may run as long as the browser it starts: waited for aside.
  std::thread([pid, failed_later] {
    // The detached thread outlives this call, so it holds its own copies of pid and failed_later;
    // whatever failed_later refers to must live as long. Waiting also reaps the helper, which
    // would otherwise remain a zombie.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal counts as failure, just like a nonzero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_later("xdg-open");
  }).detach();
  return true;
#endif
}

bool AppendFile::OpenExclusive(const std::string &path, bool *existed, std::string *error) {
  // A file still open from an earlier call is flushed and closed first, so its descriptor does not
  // leak.
  Close();
#if defined(_WIN32)
  fd_ = _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_APPEND,
              _S_IREAD | _S_IWRITE);
#else
  // O_EXCL makes the check for an existing file and its creation one step, leaving no gap for
  // another process. O_APPEND places each write at the current end.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0666);
#endif
  if (fd_ >= 0) return true;
  *existed = errno == EEXIST;
  *error = strerror(errno);
  return false;
}

bool AppendFile::AppendWhole(const std::string &whole) {
  if (fd_ < 0) return false;
#if defined(_WIN32)
  const int wrote = _write(fd_, whole.data(), static_cast<unsigned>(whole.size()));
#else
  ssize_t wrote;
  // Only a write interrupted before it took any bytes is repeated. A short one is not continued,
  // since a second write would break the one-write rule; it is reported as false, with its bytes
  // left in the file.
  do {
    wrote = write(fd_, whole.data(), whole.size());
  } while (wrote < 0 && errno == EINTR);
#endif
  return wrote >= 0 && static_cast<size_t>(wrote) == whole.size();
}

void AppendFile::Sync() {
  if (fd_ < 0) return;
#if defined(_WIN32)
  _commit(fd_);
#else
  fsync(fd_);
#endif
}

void AppendFile::Close() {
  if (fd_ < 0) return;
  Sync();
#if defined(_WIN32)
  _close(fd_);
#else
  close(fd_);
#endif
  // Marks the file closed, so a later Close(), such as the destructor's, does not touch a
  // descriptor number that may have been reused.
  fd_ = -1;
}

void SyncFileToDisk(FILE *file) {
  const int fd = fileno(file);
  struct stat st {};
  // A stream whose descriptor cannot be examined is passed over silently as well.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
#if defined(_WIN32)
  _commit(fd);
#else
  fsync(fd);
#endif
}

bool TruncateFile(const std::string &path, uint64_t size) {
#if defined(_WIN32)
  // This mode needs an existing file and keeps its content; "wb" would empty it before the cut.
  FILE *f = fopen(path.c_str(), "r+b");
  if (f == nullptr) return false;
  const bool ok = _chsize_s(_fileno(f), static_cast<long long>(size)) == 0;
  fclose(f);
  return ok;
#else
  return truncate(path.c_str(), static_cast<off_t>(size)) == 0;
#endif
}

}  // namespace vaxto::tool
