// Sends a 64 MiB file to the simulated microphone array over the in-process HID backend.
// Reports MiB/s and CPU time per MiB: the host's (the process's less what the simulated
// device, which runs on the sending thread here, spent taking the reports in) and the device's.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "src/hid/hid_requests.h"
#include "src/hid/hid_transport.h"
#include "tests/support/hid_world.h"
#include "tests/support/package_builder.h"

namespace {

// Adds user and system CPU time for the whole process. Seconds and microseconds are summed
// separately: 1 s 700000 µs plus 0 s 500000 µs gives 1 + 1.2 = 2.2 s.
double ProcessCpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_HidSendFile64MiB(benchmark::State& state) {
    constexpr size_t kSize = 64u << 20;
    testsupport::HidWorld world;
    auto dev = world.AddMicArray();
    testsupport::TempDir dir;
    const std::string path = dir.path() + "/fw.bin";
    {
        std::string block(1 << 20, '\0');
        // Each byte is bits 24 to 31 of i times the constant, so the content is fixed from run to
        // run. The 1 MiB block is then written 64 times to make kSize.
        for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < kSize / block.size(); ++i)
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    const std::wstring wpath = platform::NarrowToWide(path);
    // The benchmark is reported as an error rather than timed when the world's device does not
    // open.
    if (!HidOpenDevice()) {
        state.SkipWithError("no device");
        return;
    }
    // Both sums run across all iterations and are only divided by the total MiB at the end.
    double cpu = 0, deviceCpu = 0;
    for (auto _ : state) {
        double before = ProcessCpuSeconds();
        bool ok = HidSendFile(wpath.c_str(), "/tmp/fw.bin");
        cpu += ProcessCpuSeconds() - before;
        deviceCpu += static_cast<double>(dev->stats().cpuNanoseconds) / 1e9;
        if (!ok) {
            state.SkipWithError("send failed");
            return;
        }
        // Clearing the stored file and the device log is kept out of the timed span, so only the
        // send itself is measured.
        state.PauseTiming();
        dev->core().StoreFile("/tmp/fw.bin", std::string());
        dev->ClearLog();
        state.ResumeTiming();
    }
    const double mib = static_cast<double>(kSize) / (1 << 20);
    // Every iteration counts kSize bytes; with Iterations(3) that is 192 MiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kSize));
    state.counters["MiB/s"] =
        benchmark::Counter(mib * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    const double total = mib * static_cast<double>(state.iterations());
    // The simulated device spends its CPU inside this process, so its time is subtracted to leave
    // the host's share.
    state.counters["host_cpu_ms_per_MiB"] = (cpu - deviceCpu) * 1000.0 / total;
    state.counters["device_cpu_ms_per_MiB"] = deviceCpu * 1000.0 / total;
}

// Exactly three iterations are run, and they are timed by wall clock.
BENCHMARK(BM_HidSendFile64MiB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
