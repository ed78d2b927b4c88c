// Hot-plug latency at real time: from plugging a camera into the simulated world to the
// observer's OnDeviceAdded, and from unplugging it to OnDeviceRemoved. The arrival's floor is
// its own 500 ms wait before the first look-up; a removal has no wait at all.
#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/device_notification.h"
#include "orvane/usb_monitor.h"

namespace orvane {
namespace {

namespace sim = platform::sim;
using Steady = std::chrono::steady_clock;

class TimingObserver : public UsbMonitorInterface::Observer {
  public:
    void OnDeviceAdded(const UsbEndpoint&) override { Mark(&added_); }
    void OnDeviceRemoved(const UsbEndpoint&) override { Mark(&removed_); }

    // When the next arrival (or removal) came.
    Steady::time_point Next(bool added) {
        std::unique_lock<std::mutex> lock(mutex_);
        auto& slot = added ? added_ : removed_;
        changed_.wait(lock, [&] { return slot.has_value(); });
        Steady::time_point at = *slot;
        slot.reset();
        return at;
    }

  private:
    void Mark(std::optional<Steady::time_point>* slot) {
        const Steady::time_point now = Steady::now();
        std::lock_guard<std::mutex> lock(mutex_);
        *slot = now;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Steady::time_point> added_;
    std::optional<Steady::time_point> removed_;
};

void BM_HotPlug(benchmark::State& state) {
    const bool measure_arrival = state.range(0) == 1;
    platform::Clock::SetTimeScale(1.0);
    sim::World::Get().Reset();
    TimingObserver observer;
    auto monitor = UsbMonitorInterface::Create();
    monitor->SetObserver(&observer);
    monitor->Start();
    while (platform::DeviceNotifications().empty()) std::this_thread::yield();
    for (auto _ : state) {
        const Steady::time_point plugged = Steady::now();
        auto peripheral = sim::World::Get().Plug(sim::UsbCamera({}, 3, 1));
        const Steady::time_point added = observer.Next(true);
        const Steady::time_point unplugged = Steady::now();
        sim::World::Get().Unplug(peripheral);
        const Steady::time_point removed = observer.Next(false);
        const auto elapsed = measure_arrival ? added - plugged : removed - unplugged;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
    }
    monitor->Stop();
    sim::World::Get().Reset();
}

BENCHMARK(BM_HotPlug)
    ->ArgName("arrival")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(10)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace orvane

BENCHMARK_MAIN();
