// Members, threads or processes, each taking and giving back the same lock
// over and over: the layer's named mutex and named semaphore through
// ObjectLock, beside the peers a Linux program would pick instead, a
// process-shared robust pthread mutex in a MAP_SHARED file and a POSIX named
// semaphore. The latency is the time each Lock takes.
//
// Contended: four members, an empty section, a fixed number of pairs each.
// Fairness: the same with each hold lasting a while (busy), re-taken at once:
// a lock that lets the releaser barge back in leaves a sleeper out for as
// long as the releaser keeps looping, where a FIFO ticket lock (the anchor of
// the longest wait) serves every waiter in turn.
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
#include "ticket_lock.h"
#include "unique_name.h"

namespace {

using bench::Across;
using bench::TeamBlock;

constexpr int kMembers = 4;

// The anchors tried in the layer's spin wait for ever, as the members' Lock does.
const linux_layer::Deadline kNoDeadline = linux_layer::Deadline::After(INFINITE);

// A kind of lock provides
//   Keeper(TeamBlock&): in the parent, makes the object for the run and keeps
//     it, and Keeper::Context(), what members that are threads are given;
//   Member(TeamBlock&, void* context): in every member, opens it (context is
//     null in a member process);
//   Member::Acquire(), Member::Release() and kCapacity, how many may hold it at once.
template <typename Object>
Object MakeObject(const wchar_t* name, std::uint32_t count);
template <>
MutexObject MakeObject(const wchar_t* name, std::uint32_t) {
    return MutexObject(FALSE, name);
}
template <>
SemaphoreObject MakeObject(const wchar_t* name, std::uint32_t count) {
    return SemaphoreObject(static_cast<LONG>(count), static_cast<LONG>(count), name);
}

struct NoContext {
    void* Context() { return nullptr; }
};

// The layer's named kinds, through ObjectLock as the instance programs use them.
template <typename Object, std::uint32_t kCount>
struct LayerKind {
    static constexpr std::uint32_t kCapacity = kCount;
    struct Keeper : NoContext {
        explicit Keeper(TeamBlock& block)
            : object(MakeObject<Object>(bench::NameInBlock(block, L"contended"), kCount)) {}
        Object object;
    };
    struct Member {
        Member(TeamBlock& block, void*)
            : object(MakeObject<Object>(block.names[0], kCount)), lock(&object) {}
        bool Acquire() { return lock.Lock(INFINITE) != FALSE; }
        bool Release() { return lock.Unlock() != FALSE; }
        Object object;
        ObjectLock lock;
    };
};
using NamedMutex = LayerKind<MutexObject, 1>;
// Three counts, as the semaphore instance program has.
using NamedSemaphore = LayerKind<SemaphoreObject, 3>;

// The layer's unnamed mutex, which only threads of one process share.
struct UnnamedMutex {
    static constexpr std::uint32_t kCapacity = 1;
    struct Keeper {
        explicit Keeper(TeamBlock&) {}
        void* Context() { return &object; }
        MutexObject object{FALSE, nullptr};
    };
    struct Member {
        Member(TeamBlock&, void* context) : lock(static_cast<MutexObject*>(context)) {}
        bool Acquire() { return lock.Lock(INFINITE) != FALSE; }
        bool Release() { return lock.Unlock() != FALSE; }
        ObjectLock lock;
    };
};

struct RobustPthreadMutex {
    static constexpr std::uint32_t kCapacity = 1;
    struct Keeper : NoContext {
        explicit Keeper(TeamBlock& block) : mutex(block.mutex) {}
        bench::RobustMutexInit mutex;
    };
    struct Member {
        Member(TeamBlock& block, void*) : mutex(block.mutex) {}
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

template <std::uint32_t kCount>
struct PosixNamedSemaphoreOf {
    static constexpr std::uint32_t kCapacity = kCount;
    struct Keeper : NoContext {
        explicit Keeper(TeamBlock& block)
            : semaphore(block.semaphoreName, sizeof block.semaphoreName, kCapacity) {}
        bench::NewPosixSemaphore semaphore;
    };
    struct Member {
        Member(TeamBlock& block, void*) : semaphore(sem_open(block.semaphoreName, 0)) {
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
using PosixNamedSemaphore = PosixNamedSemaphoreOf<NamedSemaphore::kCapacity>;

// The FIFO anchor, in the team's block.
struct FifoTicketLock {
    static constexpr std::uint32_t kCapacity = 1;
    struct Keeper : NoContext {
        explicit Keeper(TeamBlock&) {}
    };
    struct Member {
        Member(TeamBlock& block, void*) : ticket(block.ticket) {}
        bool Acquire() {
            ticket.Acquire();
            return true;
        }
        bool Release() {
            ticket.Release();
            return true;
        }
        bench::TicketLock& ticket;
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

// Busy for `ns`, as a holder that works inside its lock.
void BusyFor(std::uint64_t ns) {
    const std::uint64_t start = bench::NowNs();
    while (bench::NowNs() - start < ns) {
    }
}

template <typename Kind>
void ContentionLoop(TeamBlock& block, int member, void* context) {
    typename Kind::Member lock(block, context);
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
        if (block.holdNs != 0) BusyFor(block.holdNs);
        block.inside.fetch_sub(1, std::memory_order_relaxed);
        if (!lock.Release()) {
            MemberFailed(block);
            break;
        }
    }
    tally.endNs = bench::NowNs();
    tally.cpuNs = bench::MemberCpuNs(block) - tally.cpuNs;
}

// `count` pairs for each of `members`, each holding for `holdNs`.
template <typename Kind>
void ContentionBenchmark(benchmark::State& state, const char* loop, Across across, int members,
                         std::uint64_t count, std::uint64_t holdNs) {
    bench::TeamMapping mapping;
    TeamBlock& block = mapping.Block();
    block.count = count;
    block.holdNs = holdNs;
    typename Kind::Keeper keeper(block);
    if (!RunTeam(mapping, loop, members, across, keeper.Context())) {
        state.SkipWithError("a member failed, or the lock let too many in");
        return;
    }
    bench::ReportTeam(state, block, block.count * static_cast<std::uint64_t>(members));
}

const char* AcrossName(Across across) {
    return across == Across::kThreads ? "_threads" : "_processes";
}

std::string LoopName(const char* name) { return std::string("contended/") + name; }

// Registers contended/<name>/4_threads and contended/<name>/4_processes.
template <typename Kind>
bool RegisterContention(const char* name) {
    const std::string loop = LoopName(name);
    bench::RegisterMemberLoop(loop.c_str(), ContentionLoop<Kind>);
    for (const Across across : {Across::kThreads, Across::kProcesses}) {
        const std::string title = loop + "/" + std::to_string(kMembers) + AcrossName(across);
        benchmark::RegisterBenchmark(title.c_str(), [loop, across](benchmark::State& state) {
            ContentionBenchmark<Kind>(state, loop.c_str(), across, kMembers,
                                      static_cast<std::uint64_t>(state.max_iterations), 0);
        })->UseManualTime();
    }
    return true;
}

// The fairness runs: kFairnessMembers members, each hold one of kHoldsUs,
// about kFairnessSpanNs of holds in all.
constexpr int kFairnessMembers = 4;
constexpr std::uint64_t kHoldsUs[] = {30, 300, 1000};
constexpr std::uint64_t kFairnessSpanNs = 400'000'000;

// Registers fairness/<name>/hold_<n>us/<members>_threads (and _processes,
// for a kind that processes can share).
template <typename Kind>
bool RegisterFairness(const char* name, bool processes = true) {
    const std::string loop = LoopName(name);
    bench::RegisterMemberLoop(loop.c_str(), ContentionLoop<Kind>);
    for (const std::uint64_t holdUs : kHoldsUs) {
        for (const Across across : {Across::kThreads, Across::kProcesses}) {
            if (across == Across::kProcesses && !processes) continue;
            const std::string title = std::string("fairness/") + name + "/hold_" +
                                      std::to_string(holdUs) + "us/" +
                                      std::to_string(kFairnessMembers) + AcrossName(across);
            const std::uint64_t holdNs = holdUs * 1000;
            const std::uint64_t count = kFairnessSpanNs / holdNs / kFairnessMembers;
            benchmark::RegisterBenchmark(title.c_str(),
                                         [loop, across, count, holdNs](benchmark::State& state) {
                                             ContentionBenchmark<Kind>(state, loop.c_str(), across,
                                                                       kFairnessMembers, count,
                                                                       holdNs);
                                         })
                ->UseManualTime()
                ->Iterations(1);
        }
    }
    return true;
}

[[maybe_unused]] const bool kRegistered =
    RegisterFairness<NamedMutex>("named_mutex") &&
    RegisterFairness<UnnamedMutex>("unnamed_mutex", false) &&
    RegisterFairness<RobustPthreadMutex>("robust_pthread_mutex") &&
    RegisterFairness<LayerKind<SemaphoreObject, 1>>("named_semaphore_1") &&
    RegisterFairness<LayerKind<SemaphoreObject, 2>>("named_semaphore_2") &&
    RegisterFairness<PosixNamedSemaphoreOf<1>>("sem_open_1") &&
    RegisterFairness<PosixNamedSemaphoreOf<2>>("sem_open_2") &&
    RegisterFairness<FifoTicketLock>("ticket_lock") &&
    RegisterContention<NamedMutex>("named_mutex") &&
    RegisterContention<RobustPthreadMutex>("robust_pthread_mutex") &&
    RegisterContention<SpinningRobustPthreadMutex>("robust_pthread_mutex_spin") &&
    RegisterContention<NamedSemaphore>("named_semaphore") &&
    RegisterContention<PosixNamedSemaphore>("sem_open") &&
    RegisterContention<SpinningPosixNamedSemaphore>("sem_open_spin");

}  // namespace
