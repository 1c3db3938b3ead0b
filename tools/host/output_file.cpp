#include "host/output_file.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "host/os.h"

namespace vaxto::tool {

namespace {

#if !defined(_WIN32)

// Descriptors 1 and 2 as they were at start: device and inode, unless they are the null device
// (writing data there too harms nothing, and scripts often point both at it).
struct StandardStream {
  bool known = false;
  dev_t dev = 0;
  ino_t ino = 0;
};
StandardStream standard_streams[3];

const char *StreamName(int fd) {
  return fd == 1 ? "it is the tool's standard output, which carries the library's trace lines"
                 : "it is the tool's standard error, which carries progress and the summary";
}

// The descriptor a path in a process's descriptor folder (/proc/PID/fd/N, what /dev/fd/N and
// /dev/stdout lead to) names, or -1. `folder` is canonical.
int DescriptorNamed(const std::string &folder, const std::string &name) {
  const bool proc = folder.compare(0, 6, "/proc/") == 0 && folder.size() > 9 &&
                    folder.compare(folder.size() - 3, 3, "/fd") == 0;
  if (!proc || name.empty() || name.size() > 9) return -1;
  for (char c : name) {
    if (c < '0' || c > '9') return -1;
  }
  return atoi(name.c_str());
}

// The canonical form of `folder`; empty when it does not exist.
std::string Canonical(const std::string &folder) {
  char *resolved = realpath(folder.c_str(), nullptr);
  if (resolved == nullptr) return std::string();
  std::string canonical = resolved;
  free(resolved);
  return canonical;
}

#endif  // !_WIN32

}  // namespace

void NoteStandardStreams() {
#if !defined(_WIN32)
  struct stat null_device;
  const bool have_null = stat("/dev/null", &null_device) == 0;
  for (int fd = 1; fd <= 2; ++fd) {
    struct stat info;
    if (fstat(fd, &info) != 0) continue;
    if (have_null && S_ISCHR(info.st_mode) && info.st_rdev == null_device.st_rdev) continue;
    standard_streams[fd] = {true, info.st_dev, info.st_ino};
  }
#endif
}

bool ResolveOutput(const std::string &path, bool streams, OutputTarget *out, std::string *error) {
  const std::string refused = "cannot write " + path + ": ";
  out->target = path;
  out->direct = false;
  out->device = false;
#if defined(_WIN32)
  (void)streams;
  if (IsDirectory(path)) {
    *error = refused + "it is a folder";
    return false;
  }
  return true;
#else
  // Follow the links one at a time, so that a descriptor folder on the way is seen by name:
  // while the tool runs, /dev/stdout leads to the null device, not to standard output.
  std::string current = path;
  bool exists = false;
  struct stat info;
  for (int hops = 0;; ++hops) {
    if (hops == 40) {
      *error = refused + "too many levels of symbolic links";
      return false;
    }
    const size_t slash = current.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : current.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? current : current.substr(slash + 1);
    const int fd = DescriptorNamed(Canonical(folder), name);
    if (fd == 1 || fd == 2) {
      *error = refused + StreamName(fd);
      return false;
    }
    if (fd >= 0) {  // another descriptor (a shell's process substitution): its file, as it is
      exists = stat(current.c_str(), &info) == 0;
      break;
    }
    if (lstat(current.c_str(), &info) != 0) break;  // nothing there (yet)
    if (!S_ISLNK(info.st_mode)) {
      exists = true;
      break;
    }
    std::string link(PATH_MAX, '\0');
    const ssize_t length = readlink(current.c_str(), &link[0], link.size());
    if (length < 0 || static_cast<size_t>(length) >= link.size()) {
      *error = refused + "cannot read the link " + current;
      return false;
    }
    link.resize(static_cast<size_t>(length));
    current = link[0] == '/' || slash == std::string::npos ? link : folder + link;
  }
  out->target = current;
  if (!exists) return true;  // created beside where the links lead
  for (int fd = 1; fd <= 2; ++fd) {
    const StandardStream &s = standard_streams[fd];
    if (s.known && s.dev == info.st_dev && s.ino == info.st_ino) {
      *error = refused + StreamName(fd);
      return false;
    }
  }
  if (S_ISREG(info.st_mode)) return true;
  if (S_ISDIR(info.st_mode)) {
    *error = refused + "it is a folder";
    return false;
  }
  if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
    if (!streams) {
      *error = refused + (S_ISFIFO(info.st_mode) ? "a named pipe" : "a character device") +
               " takes only a format that streams (csv or raw): this one seeks back to complete "
               "its header";
      return false;
    }
    out->direct = true;
    out->device = S_ISCHR(info.st_mode);
    return true;
  }
  *error = refused + "it is not a regular file, a named pipe or a character device";
  return false;
#endif
}

bool OutputFile::Open(const std::string &path, bool streams, std::string *error) {
  Discard();
  path_ = path;
  part_path_.clear();
  OutputTarget target;
  if (!ResolveOutput(path, streams, &target, error)) return false;
  target_ = target.target;
  direct_ = target.direct;
  const std::string opened = direct_ ? target_ : target_ + ".part";
  file_ = fopen(opened.c_str(), "wb");
  if (file_ == nullptr) {
    // Reached through a link, the file that could not be made is named too: the .part beside
    // the link's target.
    const bool beside = opened == path || opened == path + ".part";
    *error = "cannot write " + path + ": " + (beside ? "" : opened + ": ") + strerror(errno);
    return false;
  }
  if (!direct_) part_path_ = opened;
  return true;
}

bool OutputFile::Commit(std::string *error) {
  if (file_ == nullptr) {
    *error = "cannot write " + path_ + ": not open";
    return false;
  }
  const bool closed = fclose(file_) == 0;
  file_ = nullptr;
  if (!closed) {
    *error = "cannot write " + path_ + ": " + strerror(errno);
    if (!direct_) remove(part_path_.c_str());
    part_path_.clear();
    return false;
  }
  if (direct_) return true;
  const bool moved = MoveIntoPlace(part_path_, target_, error);
  if (!moved) remove(part_path_.c_str());
  part_path_.clear();
  return moved;
}

void OutputFile::Discard() {
  if (file_ == nullptr) return;
  fclose(file_);
  file_ = nullptr;
  // A pipe or device written directly is left as it is.
  if (!direct_) remove(part_path_.c_str());
  part_path_.clear();
}

}  // namespace vaxto::tool
