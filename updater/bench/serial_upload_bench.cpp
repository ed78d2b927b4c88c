// Upload of a 1 MiB file over a pty to the simulated device, at the smallest and the largest
// buffer size a device can announce. A pty is not throttled to 115,200 baud, so this measures
// what the protocol costs: payload bytes over all bytes on the line, and time per chunk.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/text.h"
#include "src/update/uart_mic_fw_update_api_imp.h"
#include "tests/support/serial_rig.h"

namespace {

constexpr size_t kFileSize = 1 << 20;

void BM_SerialUpload(benchmark::State& state) {
    const auto announced = static_cast<uint16_t>(state.range(0));
    testsupport::SerialRig rig("COM5");
    if (!rig.Ok()) {
        state.SkipWithError("no pty");
        return;
    }
    sim::SerialDeviceFront& device = rig.AddDevice(250);
    device.SetBufferSize(announced);

    const auto path = std::filesystem::temp_directory_path() / ("serial_bench_" + std::to_string(::getpid()));
    {
        std::string data(kFileSize, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 + (i >> 9));
        std::ofstream(path, std::ios::binary) << data;
    }
    const std::wstring local = platform::NarrowToWide(path.string());

    UartMicFwUpdateApiImp api;
    api.SetPort("COM5");
    api.SetAddress(250);
    if (!api.OpenDevice()) {
        state.SkipWithError("device did not open");
        return;
    }
    const int chunk = api.Link()->mDevRxBufSize - 4;
    const double chunksPerUpload = static_cast<double>((kFileSize + chunk - 1) / static_cast<size_t>(chunk));
    double lineBytes = 0;
    for (auto _ : state) {
        rig.Line().ResetCounts();
        if (!api.SendFile(local.c_str(), "/tmp/bench.bin")) {
            state.SkipWithError("upload failed");
            break;
        }
        lineBytes = static_cast<double>(rig.Line().BytesToDevices() + rig.Line().BytesFromDevices());
    }
    std::filesystem::remove(path);
    state.counters["chunk_bytes"] = chunk;
    state.counters["payload_share"] = static_cast<double>(kFileSize) / lineBytes;
    state.counters["line_bytes"] = lineBytes;
    // Seconds per chunk round trip (request frame out, reply frame back).
    state.counters["per_chunk"] = benchmark::Counter(
        chunksPerUpload, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kFileSize));
}

BENCHMARK(BM_SerialUpload)->Arg(64)->Arg(0xFFF0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
