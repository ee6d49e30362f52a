#include "linux/internal/object_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <utility>

#include "linux/internal/descriptors.h"
#include "linux/internal/error_detail.h"
#include "linux/internal/object_namespace.h"
#include "linux/internal/private_file.h"
#include "linux/internal/shared_region.h"

namespace linux_layer::view {

namespace {

// The name a file name encodes: every "%XX" stands for one byte of the UTF-8
// name, every other character for itself.
std::string DecodeName(const std::string& file) {
    std::string name;
    for (std::size_t i = 0; i < file.size(); ++i) {
        if (file[i] == '%' && i + 2 < file.size() &&
            std::isxdigit(static_cast<unsigned char>(file[i + 1])) != 0 &&
            std::isxdigit(static_cast<unsigned char>(file[i + 2])) != 0) {
            name += static_cast<char>(std::stoi(file.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            name += file[i];
        }
    }
    return name;
}

// The program a process runs: the last part of its first argument, as the
// user ran it (the kernel's own name for it is cut to 15 characters).
std::string ProgramOf(pid_t pid) {
    std::ifstream cmdline("/proc/" + std::to_string(pid) + "/cmdline");
    std::string program;
    std::getline(cmdline, program, '\0');
    if (program.empty()) {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, program);
    }
    return program.substr(program.find_last_of('/') + 1);
}

Process ProcessOf(pid_t pid) { return {pid, pid > 0 ? ProgramOf(pid) : std::string()}; }

// The process of thread `thread` when it lives and runs as the user, who
// alone can hold the user's objects; else 0 (ended, or its number taken up
// by another user's thread).
pid_t ProcessOfUsersThread(pid_t thread) {
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    pid_t process = 0;
    bool theUsers = false;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        std::string field;
        fields >> field;
        if (field == "Tgid:") fields >> process;
        if (field == "Uid:") {
            uid_t real = 0;
            uid_t effective = 0;
            fields >> real >> effective;
            theUsers = effective == geteuid();
        }
    }
    return theUsers ? process : 0;
}

// Whether thread `thread` has ended (or is a zombie), whoever's it was.
bool ThreadEnded(pid_t thread) {
    std::ifstream stat("/proc/" + std::to_string(thread) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the name, which ends at the last ')'.
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() &&
           (line[close + 2] == 'Z' || line[close + 2] == 'X');
}

// Which processes have each file open, by device and inode: one walk of
// /proc for all the objects.
using FileId = std::pair<dev_t, ino_t>;
std::map<FileId, std::vector<pid_t>> OpenFilesOfTheUser() {
    std::map<FileId, std::vector<pid_t>> open;
    const std::unique_ptr<DIR, int (*)(DIR*)> processes(opendir("/proc"), closedir);
    if (!processes) return open;
    const pid_t self = getpid();
    while (const dirent* process = readdir(processes.get())) {
        char* end = nullptr;
        const long pid = std::strtol(process->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == self) continue;
        const std::string fds = std::string("/proc/") + process->d_name + "/fd";
        const std::unique_ptr<DIR, int (*)(DIR*)> descriptors(opendir(fds.c_str()), closedir);
        if (!descriptors) continue;  // another user's, or gone
        while (const dirent* descriptor = readdir(descriptors.get())) {
            if (descriptor->d_name[0] == '.') continue;
            struct stat info {};
            if (stat((fds + "/" + descriptor->d_name).c_str(), &info) != 0) continue;
            if (!S_ISREG(info.st_mode)) continue;
            auto& holders = open[{info.st_dev, info.st_ino}];
            if (std::find(holders.begin(), holders.end(), pid) == holders.end()) {
                holders.push_back(static_cast<pid_t>(pid));
            }
        }
    }
    return open;
}

// Whether process `pid` is one of those that have the object open.
bool HoldsIt(const ObjectView& object, pid_t pid) {
    return std::any_of(object.holders.begin(), object.holders.end(),
                       [pid](const Process& holder) { return holder.pid == pid; });
}

// What the state in `snapshot` says of its sleepers.
SleeperFindings SleepersIn(const RegionSnapshot& snapshot) {
    SleeperFindings findings;
    const void* state = snapshot.data.data();
    switch (snapshot.kind) {
        case ObjectKind::kEvent: {
            EventView unused;
            DescribeEvent(state, unused, findings);
            break;
        }
        case ObjectKind::kMutex: {
            MutexView unused;
            DescribeMutex(state, unused, findings);
            break;
        }
        case ObjectKind::kSemaphore: {
            SemaphoreView unused;
            std::vector<std::pair<int, unsigned>> unusedUnits;
            DescribeSemaphore(state, unused, unusedUnits, findings);
            break;
        }
        case ObjectKind::kThread:
            break;
    }
    return findings;
}

bool SameRecord(const SleeperRecordCopy& a, const SleeperRecordCopy& b) {
    return a.index == b.index && a.claim == b.claim && a.thread == b.thread && a.since == b.since;
}

// Checks what the kind's state said of its sleepers (`found`, from a copy
// of the file at `fd`) against the holder numbers' locks and the threads that
// live, and puts in `object` those it believes and the records it does not.
// A record is judged only when a second copy, read after its number's lock
// was found held, still holds it: a process that took the number up after
// the first copy frees what a gone one left before anything else.
void CheckSleepers(int fd, const SleeperFindings& found, ObjectView& object) {
    const std::uint32_t now = SleeperClock();
    object.unnamedSleepers = found.unnamed;
    object.recordsFull = found.records.size() + found.gainsaid.size() == kNamedSleepers;
    std::vector<std::pair<SleeperRecordCopy, bool>> held;  // the record, and whether gainsaid
    for (const auto* records : {&found.records, &found.gainsaid}) {
        for (const SleeperRecordCopy& record : *records) {
            // A number nobody holds: a process that has gone left the record,
            // and whoever takes the number up frees it.
            if (HolderNumberHeld(fd, ClaimHolder(record.claim))) {
                held.emplace_back(record, records == &found.gainsaid);
            }
        }
    }
    RegionSnapshot again;
    if (held.empty() || !ReadRegionSnapshot(fd, again)) return;
    const SleeperFindings still = SleepersIn(again);
    const auto stillThere = [&](const SleeperRecordCopy& record, bool gainsaid) {
        const auto& records = gainsaid ? still.gainsaid : still.records;
        return std::any_of(records.begin(), records.end(), [&](const SleeperRecordCopy& other) {
            return SameRecord(record, other);
        });
    };
    for (const auto& [record, gainsaid] : held) {
        if (!stillThere(record, gainsaid)) continue;
        const std::string which = "sleeper record " + std::to_string(record.index);
        const std::uint32_t state = record.claim & kClaimStates;
        // Being written, or left so by a writer that died: nothing to name.
        if (state == kWriting) continue;
        if (state != kRecorded) {
            object.damagedRecords.push_back(which + " is in a state no wait writes");
            continue;
        }
        if (gainsaid) {
            object.damagedRecords.push_back(which + " names a claim that no place holds");
            continue;
        }
        // A thread that has ended: its process is going or has just gone,
        // and the kernel lets go of its number's lock a moment after the end
        // (tens of milliseconds on a busy machine); nothing to name or follow.
        if (record.thread > 0 && ThreadEnded(record.thread)) continue;
        const pid_t process = record.thread > 0 ? ProcessOfUsersThread(record.thread) : 0;
        if (process == 0 || !HoldsIt(object, process)) {
            object.damagedRecords.push_back(which + " names thread " +
                                            std::to_string(record.thread) +
                                            ", no thread of a process that has the object open");
            continue;
        }
        object.sleepers.push_back(
            {record.thread, ProcessOf(process), now - record.since, record.claim, record.since});
    }
}

ObjectView Foreign(ObjectView object, std::string reason) {
    object.kind = "foreign";
    object.foreign = std::move(reason);
    return object;
}

// The object in the file `file` of the directory, or the entry as foreign when
// the programs would refuse to use it; none when it is gone or left behind.
std::optional<ObjectView> LookAt(int directory, const std::string& file,
                                 const std::map<FileId, std::vector<pid_t>>& openFiles) {
    ObjectView object;
    object.name = DecodeName(file);
    const ScopedDescriptor open(
        openat(directory, file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    const int fd = open.Get();
    if (fd == -1) {
        if (errno == ENOENT) return std::nullopt;
        return Foreign(std::move(object),
                       errno == ELOOP
                           ? "the file is a symbolic link"
                           : std::string("the file cannot be opened: ") + std::strerror(errno));
    }
    struct stat info {};
    if (!IsPrivateToUser(fd, FileType::kRegular, "the file", info)) {
        return Foreign(std::move(object), LastErrorDetail());
    }
    const auto holders = openFiles.find({info.st_dev, info.st_ino});
    if (holders != openFiles.end()) {
        for (const pid_t pid : holders->second) object.holders.push_back(ProcessOf(pid));
    }
    if (!LeftByTheLayer(fd, info)) {
        return Foreign(std::move(object), "the file is not an object of this system");
    }
    RegionSnapshot snapshot;
    if (!ReadRegionSnapshot(fd, snapshot)) return std::nullopt;
    const void* state = snapshot.data.data();
    SleeperFindings sleepers;
    switch (snapshot.kind) {
        case ObjectKind::kEvent:
            object.kind = "event";
            DescribeEvent(state, object.event.emplace(), sleepers);
            break;
        case ObjectKind::kMutex: {
            object.kind = "mutex";
            MutexView& mutex = object.mutex.emplace();
            DescribeMutex(state, mutex, sleepers);
            if (mutex.ownerThread != 0 && !mutex.ownerGone) {
                const pid_t process = ProcessOfUsersThread(mutex.ownerThread);
                // A word naming a thread that has ended: the kernel is about
                // to mark it, or the file was written over.
                if (process != 0) mutex.owner = ProcessOf(process);
                mutex.ownerGone = process == 0;
            }
            if (mutex.ownerGone) mutex.depth = 0;
            break;
        }
        case ObjectKind::kSemaphore: {
            object.kind = "semaphore";
            SemaphoreView& semaphore = object.semaphore.emplace();
            std::vector<std::pair<int, unsigned>> unitsPerHolder;
            DescribeSemaphore(state, semaphore, unitsPerHolder, sleepers);
            for (const auto& [holder, units] : unitsPerHolder) {
                const pid_t live = LiveHolderProcess(fd, snapshot, holder);
                Process process = ProcessOf(live);
                // A holder that has gone is shown by the process it was.
                if (live == 0 && holder >= 0 &&
                    holder < static_cast<int>(snapshot.holderProcesses.size())) {
                    process.pid = snapshot.holderProcesses[static_cast<std::size_t>(holder)];
                }
                semaphore.unitHolders.emplace_back(process, units);
            }
            break;
        }
        case ObjectKind::kThread:
            return std::nullopt;  // threads have no names
    }
    CheckSleepers(fd, sleepers, object);
    return object;
}

}  // namespace

std::optional<std::vector<ObjectView>> LookAtObjects(std::string& path, std::string& error) {
    bool missing = false;
    const int directory = LookAtNamespace(path, missing);
    if (directory == -1) {
        if (missing) return std::vector<ObjectView>();
        error = LastErrorDetail();
        return std::nullopt;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> entries(fdopendir(directory), closedir);
    if (!entries) {
        error = "cannot read " + path + ": " + std::strerror(errno);
        close(directory);
        return std::nullopt;
    }
    const auto openFiles = OpenFilesOfTheUser();
    std::vector<std::string> files;
    while (const dirent* entry = readdir(entries.get())) {
        // The layer's own files begin with a dot; no name encodes to one.
        if (entry->d_name[0] != '.') files.emplace_back(entry->d_name);
    }
    // Read in one order every time, so that two looks can be compared.
    std::sort(files.begin(), files.end());
    std::vector<ObjectView> objects;
    for (const std::string& file : files) {
        if (auto object = LookAt(directory, file, openFiles)) objects.push_back(std::move(*object));
    }
    std::sort(objects.begin(), objects.end(),
              [](const ObjectView& a, const ObjectView& b) { return a.name < b.name; });
    return objects;
}

}  // namespace linux_layer::view
