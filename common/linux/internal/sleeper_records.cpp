#include "linux/internal/sleeper_records.h"

#include <time.h>

#include <bitset>

#include "linux/threads.h"

namespace linux_layer {

std::uint32_t NewClaim(int holder, std::uint32_t state) {
    static std::atomic<std::uint32_t> s_claims{0};
    const std::uint32_t tag = s_claims.fetch_add(1, std::memory_order_relaxed);
    return (tag << kClaimTagShift) | (static_cast<std::uint32_t>(holder) << kClaimHolderShift) |
           state;
}

std::uint32_t SleeperClock() {
    // The coarse clock costs a few nanoseconds, and its few milliseconds of
    // grain are finer than anyone reads a sleep's length.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 +
                                      static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000);
}

namespace {

// Claims `record`, free, for `claim`, writes this thread into it and marks
// it recorded: false when another claim took it first.
bool Fill(SleeperRecord& record, std::uint32_t claim) {
    std::uint32_t writing = (claim & ~kClaimStates) | kWriting;
    std::uint32_t free = kRecordFree;
    if (!record.claim.compare_exchange_strong(free, writing, std::memory_order_relaxed)) {
        return false;
    }
    record.thread.store(static_cast<std::uint32_t>(GetCurrentThreadId()),
                        std::memory_order_relaxed);
    record.since.store(SleeperClock(), std::memory_order_relaxed);
    // Last, so that a reader who sees the claim recorded sees what it names.
    record.claim.store(claim, std::memory_order_release);
    return true;
}

// The first free record, filled for `claim`: null when every one is taken.
SleeperRecord* RecordInFree(SleeperRecords& records, std::uint32_t claim) {
    for (SleeperRecord& record : records.records) {
        if (record.claim.load(std::memory_order_relaxed) == kRecordFree && Fill(record, claim)) {
            return &record;
        }
    }
    return nullptr;
}

// With every record taken: takes back those of gone processes (which frees
// their records), never waiting. True when any had gone.
bool RecoverGone(const SleeperRecords& records, SharedRegion& region) {
    const Deadline noWait = Deadline::After(0);
    std::bitset<kMaxHolders> tried;
    bool recovered = false;
    for (const SleeperRecord& record : records.records) {
        const std::uint32_t claim = record.claim.load(std::memory_order_relaxed);
        const int holder = ClaimHolder(claim);
        if (claim == kRecordFree || holder == region.Holder() ||
            tried.test(static_cast<std::size_t>(holder))) {
            continue;
        }
        tried.set(static_cast<std::size_t>(holder));
        recovered |= region.RecoverIfGone(holder, noWait) == SharedRegion::Recovery::kRecovered;
    }
    return recovered;
}

}  // namespace

RecordedSleep::RecordedSleep(SleeperRecords& records, SharedRegion* region)
    : RecordedSleep(
          records, region,
          region != nullptr && region->Holder() >= 0 ? NewClaim(region->Holder(), 0) : 0) {}

RecordedSleep::RecordedSleep(SleeperRecords& records, SharedRegion* region, std::uint32_t claim) {
    if (region == nullptr || region->Holder() < 0) return;
    claim_ = (claim & ~kClaimStates) | kRecorded;
    record_ = RecordInFree(records, claim_);
    if (record_ == nullptr && RecoverGone(records, *region))
        record_ = RecordInFree(records, claim_);
}

RecordedSleep::~RecordedSleep() {
    if (record_ == nullptr) return;
    // Only while it is still this wait's: another process of the user may
    // have written over it.
    std::uint32_t expected = claim_;
    record_->claim.compare_exchange_strong(expected, kRecordFree, std::memory_order_relaxed);
}

void ForgetSleepersOf(SleeperRecords& records, int holder) {
    if (GivingBackOwnNumber()) return;
    for (SleeperRecord& record : records.records) {
        std::uint32_t claim = record.claim.load(std::memory_order_relaxed);
        while (claim != kRecordFree && ClaimHolder(claim) == holder &&
               !record.claim.compare_exchange_weak(claim, kRecordFree, std::memory_order_relaxed)) {
        }
    }
}

std::vector<view::SleeperRecordCopy> view::RecordsInUse(const SleeperRecords& records) {
    std::vector<SleeperRecordCopy> inUse;
    for (std::size_t index = 0; index < kNamedSleepers; ++index) {
        const SleeperRecord& record = records.records[index];
        const std::uint32_t claim = record.claim.load(std::memory_order_relaxed);
        if (claim == kRecordFree) continue;
        inUse.push_back({index, claim,
                         static_cast<pid_t>(record.thread.load(std::memory_order_relaxed)),
                         record.since.load(std::memory_order_relaxed)});
    }
    return inUse;
}

}  // namespace linux_layer
