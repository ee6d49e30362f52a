#include "linux/internal/directory_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <vector>

#include "linux/internal/descriptors.h"
#include "linux/internal/error_detail.h"
#include "linux/internal/private_file.h"
#include "linux/last_error.h"

namespace linux_layer {

namespace {

// As the kernel limits links followed in one lookup.
constexpr int kMostLinks = 40;

// Whether another user could move the entries of a directory: theirs, or one
// open to others for writing, unless it is root's and sticky (as /tmp and
// /dev/shm are), where only an entry's owner may move it.
bool OthersCanMoveEntries(const struct stat& info) {
    if (info.st_uid == 0 && (info.st_mode & S_ISVTX) != 0) return false;
    return (info.st_uid != 0 && info.st_uid != geteuid()) ||
           (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool OthersCanAddEntries(const struct stat& info) {
    return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

// Where the link `name` in `directory` leads, into `target`; false with errno
// set. The size lstat gives is only where to start: links in /proc say 0.
bool ReadLink(int directory, const std::string& name, const struct stat& link,
              std::string& target) {
    for (auto size = std::max<std::size_t>(static_cast<std::size_t>(link.st_size) + 1, 256);;
         size *= 2) {
        target.resize(size);
        const ssize_t length = readlinkat(directory, name.c_str(), target.data(), size);
        if (length < 0) return false;
        if (static_cast<std::size_t>(length) < size) {
            target.resize(static_cast<std::size_t>(length));
            return true;
        }
        if (size >= PATH_MAX) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
}

void AppendComponents(const std::string& text, std::deque<std::string>& into) {
    std::deque<std::string> parts;
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    into.insert(into.begin(), parts.begin(), parts.end());
}

// A directory passed through: its descriptor, where it really is, and what it
// was found to be.
struct Step {
    int fd;
    std::string path;
    struct stat info;
};

class Walk {
  public:
    explicit Walk(const std::string& path) : path_(path) {}
    ~Walk() {
        for (const Step& step : steps_) close(step.fd);
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    int Open(bool create, struct stat& found) {
        if (!Enter("/",
                   KeepAboveStandardDescriptors(open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)))) {
            return -1;
        }
        std::deque<std::string> pending;
        AppendComponents(path_, pending);
        int links = 0;
        while (!pending.empty()) {
            const std::string name = pending.front();
            pending.pop_front();
            // Links only ever replace a component before the last, so the last
            // one left is always the path's own last name.
            const bool last = pending.empty();
            if (name == ".") continue;
            if (name == "..") {
                if (steps_.size() > 1) Leave();
                continue;
            }
            const Step& here = steps_.back();
            const std::string there = (here.path == "/" ? "" : here.path) + "/" + name;
            const auto openHere = [&] {
                return KeepAboveStandardDescriptors(
                    openat(here.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            };
            int fd = openHere();
            // Made only when missing: the directory is there at every start but
            // the first, and a failed mkdirat would cost each of them a call.
            if (fd == -1 && errno == ENOENT && last && create) {
                if (mkdirat(here.fd, name.c_str(), 0700) == -1 && errno != EEXIST) {
                    SetLastErrorFromErrno(errno, "cannot create", there);
                    return -1;
                }
                fd = openHere();
            }
            if (fd != -1) {
                if (!Enter(there, fd, !last)) return -1;
                continue;
            }
            const int error = errno;
            struct stat info {};
            const bool exists = fstatat(here.fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
            if (exists && S_ISLNK(info.st_mode) && !last) {
                if (!Follow(name, there, info, ++links, pending)) return -1;
                continue;
            }
            // The namespace's own name is never a link and must be a directory.
            if (exists && last && !S_ISDIR(info.st_mode)) {
                const std::string what =
                    S_ISLNK(info.st_mode) ? "a symbolic link, not a directory" : "not a directory";
                SetLastErrorDetail(
                    ERROR_ACCESS_DENIED,
                    info.st_uid != geteuid()
                        ? BelongsToAnotherUser(path_, info.st_uid) + " and is " + what
                        : path_ + " is " + what);
                errno = ENOTDIR;
                return -1;
            }
            // Another user's directory closed to us says "permission denied";
            // whose it is says more. Any other failure says what it was.
            if (error == EACCES && exists && info.st_uid != geteuid() && S_ISDIR(info.st_mode)) {
                SetLastErrorDetail(ERROR_ACCESS_DENIED, BelongsToAnotherUser(there, info.st_uid));
            } else if ((create || !last) && error == ENOENT) {
                // The namespace's own directory cannot be made without this
                // one: refused, also by a caller that only looks.
                SetLastErrorFromErrno(error, "cannot create", path_);
            } else if (create || error != ENOENT) {
                SetLastErrorFromErrno(error, "cannot open", last ? path_ : there);
            }
            errno = error;
            return -1;
        }
        const int fd = steps_.back().fd;
        found = steps_.back().info;
        steps_.pop_back();
        return fd;
    }

  private:
    // Takes `fd` as the next directory, checked to be safe from other users
    // when it is to be passed through.
    bool Enter(const std::string& path, int fd, bool passedThrough = true) {
        if (fd == -1) {
            SetLastErrorFromErrno(errno, "cannot open", path);
            return false;
        }
        Step step{fd, path, {}};
        if (fstat(fd, &step.info) == -1) {
            SetLastErrorFromErrno(errno, "cannot examine", path);
            close(fd);
            return false;
        }
        steps_.push_back(step);
        if (!passedThrough || !OthersCanMoveEntries(step.info)) return true;
        const std::string who = step.info.st_uid != 0 && step.info.st_uid != geteuid()
                                    ? BelongsToAnotherUser(path, step.info.st_uid)
                                    : path + " can be written by other users";
        SetLastErrorDetail(ERROR_ACCESS_DENIED,
                           who + ", who could move the namespace " + path_ + " away");
        return false;
    }

    void Leave() {
        close(steps_.back().fd);
        steps_.pop_back();
    }

    // Puts where the link `name` leads ahead of what is left of the path.
    bool Follow(const std::string& name, const std::string& path, const struct stat& link,
                int links, std::deque<std::string>& pending) {
        const Step& here = steps_.back();
        // In a directory others may add to (a sticky one), a link of theirs
        // could be replaced by them at any time.
        if (OthersCanAddEntries(here.info) && link.st_uid != 0 && link.st_uid != geteuid()) {
            SetLastErrorDetail(ERROR_ACCESS_DENIED,
                               "the link " + path + " belongs to another user (uid " +
                                   std::to_string(link.st_uid) +
                                   "), who could lead the namespace " + path_ + " elsewhere");
            return false;
        }
        if (links > kMostLinks) {
            SetLastErrorFromErrno(ELOOP, "cannot open", path_);
            return false;
        }
        std::string leadsTo;
        if (!ReadLink(here.fd, name, link, leadsTo)) {
            SetLastErrorFromErrno(errno, "cannot read the link", path);
            return false;
        }
        if (!leadsTo.empty() && leadsTo.front() == '/') {
            while (steps_.size() > 1) Leave();
        }
        AppendComponents(leadsTo, pending);
        return true;
    }

    std::string path_;
    std::vector<Step> steps_;
};

}  // namespace

int OpenDirectoryOthersCannotMove(const std::string& path, bool create, struct stat& info) {
    return Walk(path).Open(create, info);
}

}  // namespace linux_layer
