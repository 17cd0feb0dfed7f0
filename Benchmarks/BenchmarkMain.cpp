// The benchmarks' entry point: the engine's queues need the process's dispatch pool running.

#include <benchmark/benchmark.h>

#include "KeloMacCore/Platform/DispatchQueue.hpp"
#include "KeloMacCore/Platform/ProcessAllocator.hpp"

int main(int argc, char** argv) {
  velmora::tuneProcessAllocator();
  velmora::DispatchRuntime runtime;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
