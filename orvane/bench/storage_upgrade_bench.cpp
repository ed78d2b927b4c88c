// The payload digest against OpenSSL's, and a whole SCSI-transport upgrade of the largest image
// the updater accepts against the simulated camera, with its waits scaled down.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "orvane/factory.h"
#include "orvane/io_registry.h"
#include "orvane/platform/sim/upgradable_camera.h"
#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/src/md5.h"

namespace orvane {
namespace {

// 64 MiB, which is 67,108,864 bytes.
constexpr std::size_t kDigestBytes = 64u << 20;

const std::vector<uint8_t>& Data() {
    // Filled once from a fixed seed, so both digest benchmarks hash the same bytes on every run.
    // It is built outside their timed loops.
    static const std::vector<uint8_t> data = [] {
        std::vector<uint8_t> out(kDigestBytes);
        std::mt19937 random(64);
        for (auto& b : out) b = static_cast<uint8_t>(random());
        return out;
    }();
    return data;
}

void BM_Md5(benchmark::State& state) {
    const auto& data = Data();
    for (auto _ : state) {
        Md5Context context;
        Md5Init(&context);
        // The cast is lossless because 64 MiB fits in 32 bits.
        Md5Update(&context, data.data(), static_cast<uint32_t>(data.size()));
        uint8_t digest[16];
        Md5Final(digest, &context);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md5)->Unit(benchmark::kMillisecond);

void BM_Md5OpenSsl(benchmark::State& state) {
    const auto& data = Data();
    for (auto _ : state) {
        uint8_t digest[16];
        unsigned int size = 0;
        // One-shot digest with OpenSSL's MD5 and no engine, for comparison with the loop above.
        EVP_Digest(data.data(), data.size(), digest, &size, EVP_md5(), nullptr);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Md5OpenSsl)->Unit(benchmark::kMillisecond);

// The status starts as in progress, so an upgrade that never reports its end is counted as failed.
struct Quiet : FirewareInterface::Delegate {
    FirewareInterface::UpgradeStatus status = FirewareInterface::kUpgradeInProgress;
    void OnUpgradeFinished(const std::string&, FirewareInterface::UpgradeStatus s,
                           const std::string&) override {
        status = s;
    }
    ~Quiet() override = default;
};

// RUSAGE_SELF adds user and system time over the whole process, so the updater's own threads are
// counted too.
double ProcessCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// 31,457,279 bytes: one below the updater's limit of 30 MiB.
void BM_ScsiUpgrade30MiB(benchmark::State& state) {
    // Held for the whole function, so every iteration's upgrade runs at this scale of 1e-4.
    platform::ScopedTimeScale fast(1e-4);
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "orvane-upgrade-bench";
    std::filesystem::create_directories(folder);
    // The file name carries the same text that is written into the image at offset 8.
    const std::string path = (folder / "camera_V200-20250101-120000.bin").string();
    {
        std::vector<char> image(31457279);
        // The bytes are filled from i * 131 + 7, truncated to 8 bits: i = 0, 1, 2 give 7, 138, 13.
        for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 131 + 7);
        // The 20-byte text is written into a zeroed 32-byte field, leaving 12 zero bytes after it.
        std::memset(image.data() + 8, 0, 32);
        std::memcpy(image.data() + 8, "V200-20250101-120000", 20);
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before the loop reads it.
        std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    }
    double cpu = 0;
    for (auto _ : state) {
        // World reset, plugging the camera and enumeration are not timed. at(0) throws if no
        // endpoint is found.
        state.PauseTiming();
        platform::sim::World::Get().Reset();
        platform::sim::UpgradableCameraConfig config;
        config.model = 1;
        auto camera = platform::sim::UpgradableCamera::Plug(config);
        UsbEndpoint endpoint = IORegistry::EnumerateUsbDeviceTree().at(0);
        Quiet delegate;
        state.ResumeTiming();
        // CPU time is taken over the same span as the timed part: creating the updater and running
        // the upgrade.
        const double start = ProcessCpuSeconds();
        auto updater = Factory::CreateFireware(endpoint, FirewareType::kCamera, &delegate);
        updater->Upgrade(path, true);
        cpu += ProcessCpuSeconds() - start;
        if (delegate.status != FirewareInterface::kUpgradeSucceeded) state.SkipWithError("upgrade failed");
        // Teardown of the updater and the camera is not timed either.
        state.PauseTiming();
        updater.reset();
        camera.reset();
        state.ResumeTiming();
    }
    // The mean CPU seconds per upgrade.
    state.counters["process_cpu_s"] = benchmark::Counter(cpu / static_cast<double>(state.iterations()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 31457279);
    std::filesystem::remove_all(folder);
}
// A fixed 5 iterations, reported in wall-clock time.
BENCHMARK(BM_ScsiUpgrade30MiB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
