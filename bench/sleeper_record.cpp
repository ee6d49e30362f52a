// What a wait on a named object adds once its spin has failed and it is about
// to sleep: the making of its sleeper record (a free one claimed, the thread
// and the time written) and its taking back at the wait's end. The records
// are those of a named object's file of their own, as every kind keeps them;
// the uncontended and spinning paths never touch them.
#include <benchmark/benchmark.h>

#include <string>

#include "linux/internal/object_state.h"
#include "linux/internal/sleeper_records.h"
#include "unique_name.h"

namespace {

struct RecordsOnly {
    linux_layer::SleeperRecords sleepers;
};

void MakeAndFree(benchmark::State& state) {
    linux_layer::ObjectState<RecordsOnly> object;
    bool existed = false;
    const std::wstring name = bench::UniqueName(L"sleeper-records");
    if (!object.Open(
            name.c_str(), linux_layer::ObjectKind::kEvent, [](RecordsOnly&) {},
            linux_layer::ForgetSleepersOfHolder<RecordsOnly>, existed)) {
        state.SkipWithError("the records' file could not be opened");
        return;
    }
    for (auto _ : state) {
        const linux_layer::RecordedSleep asleep(object.Get().sleepers, object.Region());
        benchmark::ClobberMemory();
    }
}

}  // namespace

BENCHMARK(MakeAndFree)->Name("sleeper_record/make_and_free");
