// layer_bench's entry: the benchmarks, run in a private namespace of named
// objects, or one member of a team started as a process of its own.
#include <benchmark/benchmark.h>

#include <cstring>

#include "team.h"

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], bench::kChildFlag) == 0) {
        return bench::ChildMain(argc, argv);
    }
    bench::UsePrivateNamespace(false);
    benchmark::Initialize(&argc, argv);
    int status = 0;
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        status = 1;
    } else {
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    bench::RemovePrivateDirectory();
    return status;
}
