// Four members, threads or processes, each taking and giving back the same
// lock a fixed number of times: the layer's named mutex and named semaphore
// through ObjectLock, beside the peers a Linux program would pick instead, a
// process-shared robust pthread mutex in a MAP_SHARED file and a POSIX named
// semaphore. The latency is the time each Lock takes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <semaphore.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "framework/object_lock.h"
#include "framework/required_object.h"
#include "linux/internal/spin.h"
#include "mechanisms.h"
#include "team.h"
#include "unique_name.h"

namespace {

using bench::Across;
using bench::TeamBlock;

constexpr int kMembers = 4;

// The anchors tried in the layer's spin wait for ever, as the members' Lock does.
const linux_layer::Deadline kNoDeadline = linux_layer::Deadline::After(INFINITE);

// A kind of lock provides
//   Keeper(TeamBlock&): in the parent, makes the object for the run and keeps it;
//   Member(TeamBlock&): in every member, opens it;
//   Member::Acquire(), Member::Release() and kCapacity, how many may hold it at once.
template <typename Object>
Object MakeObject(const wchar_t* name);
template <>
MutexObject MakeObject(const wchar_t* name) {
    return MutexObject(FALSE, name);
}
// Three counts, as the semaphore instance program has.
template <>
SemaphoreObject MakeObject(const wchar_t* name) {
    return SemaphoreObject(3, 3, name);
}

// The layer's named kinds, through ObjectLock as the instance programs use them.
template <typename Object, std::uint32_t kCount>
struct LayerKind {
    static constexpr std::uint32_t kCapacity = kCount;
    struct Keeper {
        explicit Keeper(TeamBlock& block)
            : object(MakeObject<Object>(bench::NameInBlock(block, L"contended"))) {}
        Object object;
    };
    struct Member {
        explicit Member(TeamBlock& block)
            : object(MakeObject<Object>(block.names[0])), lock(&object) {}
        bool Acquire() { return lock.Lock(INFINITE) != FALSE; }
        bool Release() { return lock.Unlock() != FALSE; }
        Object object;
        ObjectLock lock;
    };
};
using NamedMutex = LayerKind<MutexObject, 1>;
using NamedSemaphore = LayerKind<SemaphoreObject, 3>;

struct RobustPthreadMutex {
    static constexpr std::uint32_t kCapacity = 1;
    struct Keeper {
        explicit Keeper(TeamBlock& block) : mutex(block.mutex) {}
        bench::RobustMutexInit mutex;
    };
    struct Member {
        explicit Member(TeamBlock& block) : mutex(block.mutex) {}
        bool Acquire() { return bench::LockRobust(mutex); }
        bool Release() { return pthread_mutex_unlock(&mutex) == 0; }
        pthread_mutex_t& mutex;
    };
};

// The same mutex, tried in the layer's spin before it sleeps, as the named
// mutex is: what the spin is worth apart from the rest of the layer.
struct SpinningRobustPthreadMutex : RobustPthreadMutex {
    struct Member : RobustPthreadMutex::Member {
        using RobustPthreadMutex::Member::Member;
        bool Acquire() {
            int result = EBUSY;
            if (!linux_layer::SpinUntil(kNoDeadline, [&] {
                    return (result = pthread_mutex_trylock(&mutex)) != EBUSY;
                })) {
                return bench::LockRobust(mutex);
            }
            return result == 0 || (result == EOWNERDEAD && pthread_mutex_consistent(&mutex) == 0);
        }
    };
};

struct PosixNamedSemaphore {
    static constexpr std::uint32_t kCapacity = NamedSemaphore::kCapacity;
    struct Keeper {
        explicit Keeper(TeamBlock& block)
            : semaphore(block.semaphoreName, sizeof block.semaphoreName, kCapacity) {}
        bench::NewPosixSemaphore semaphore;
    };
    struct Member {
        explicit Member(TeamBlock& block) : semaphore(sem_open(block.semaphoreName, 0)) {
            if (semaphore == SEM_FAILED) {
                std::perror("cannot open the POSIX semaphore");
                MemberFailed(block);
            }
        }
        ~Member() {
            if (semaphore != SEM_FAILED) sem_close(semaphore);
        }
        Member(const Member&) = delete;
        Member& operator=(const Member&) = delete;
        bool Acquire() { return semaphore != SEM_FAILED && bench::WaitPosix(semaphore); }
        bool Release() { return sem_post(semaphore) == 0; }
        sem_t* semaphore;
    };
};

// The same semaphore, tried in the layer's spin before it sleeps.
struct SpinningPosixNamedSemaphore : PosixNamedSemaphore {
    struct Member : PosixNamedSemaphore::Member {
        using PosixNamedSemaphore::Member::Member;
        bool Acquire() {
            return semaphore != SEM_FAILED &&
                   (linux_layer::SpinUntil(kNoDeadline,
                                           [&] { return sem_trywait(semaphore) == 0; }) ||
                    bench::WaitPosix(semaphore));
        }
    };
};

template <typename Kind>
void ContentionLoop(TeamBlock& block, int member, void*) {
    typename Kind::Member lock(block);
    bench::Tally& tally = block.tallies[static_cast<std::size_t>(member)];
    bench::AwaitStart(block);
    tally.cpuNs = bench::MemberCpuNs(block);
    tally.startNs = bench::NowNs();
    for (std::uint64_t i = 0; i < block.count; ++i) {
        const std::uint64_t asked = bench::NowNs();
        if (!lock.Acquire()) {
            MemberFailed(block);
            break;
        }
        tally.latency.Add(bench::NowNs() - asked);
        // A holder too many would mean the lock let it in wrongly.
        if (block.inside.fetch_add(1, std::memory_order_relaxed) >= Kind::kCapacity) {
            MemberFailed(block);
        }
        block.inside.fetch_sub(1, std::memory_order_relaxed);
        if (!lock.Release()) {
            MemberFailed(block);
            break;
        }
    }
    tally.endNs = bench::NowNs();
    tally.cpuNs = bench::MemberCpuNs(block) - tally.cpuNs;
}

template <typename Kind>
void ContentionBenchmark(benchmark::State& state, const char* loop, Across across) {
    bench::TeamMapping mapping;
    TeamBlock& block = mapping.Block();
    block.count = static_cast<std::uint64_t>(state.max_iterations);
    typename Kind::Keeper keeper(block);
    if (!RunTeam(mapping, loop, kMembers, across, nullptr)) {
        state.SkipWithError("a member failed, or the lock let too many in");
        return;
    }
    bench::ReportTeam(state, block, block.count * kMembers);
}

// Registers contended/<name>/threads and contended/<name>/processes.
template <typename Kind>
bool RegisterContention(const char* name) {
    const std::string loop = std::string("contended/") + name;
    bench::RegisterMemberLoop(loop.c_str(), ContentionLoop<Kind>);
    for (const Across across : {Across::kThreads, Across::kProcesses}) {
        const std::string title =
            loop + (across == Across::kThreads ? "/4_threads" : "/4_processes");
        benchmark::RegisterBenchmark(title.c_str(), [loop, across](benchmark::State& state) {
            ContentionBenchmark<Kind>(state, loop.c_str(), across);
        })->UseManualTime();
    }
    return true;
}

[[maybe_unused]] const bool kRegistered =
    RegisterContention<NamedMutex>("named_mutex") &&
    RegisterContention<RobustPthreadMutex>("robust_pthread_mutex") &&
    RegisterContention<SpinningRobustPthreadMutex>("robust_pthread_mutex_spin") &&
    RegisterContention<NamedSemaphore>("named_semaphore") &&
    RegisterContention<PosixNamedSemaphore>("sem_open") &&
    RegisterContention<SpinningPosixNamedSemaphore>("sem_open_spin");

}  // namespace
