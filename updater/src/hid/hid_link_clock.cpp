/*
 * Supplies the link's time source and waits, scaled by one process-wide factor kept in an atomic.
 * NowMs multiplies real milliseconds by the factor, and RealMs divides requested waits by it.
 * Setting a scale of zero stores 1.
 */
#include "src/hid/hid_link_clock.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace {

std::atomic<uint32_t> gScale{1};

}  // namespace

uint64_t HidLinkClock::NowMs() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count();
    return static_cast<uint64_t>(ms) * gScale;
}

uint32_t HidLinkClock::RealMs(uint32_t ms) {
    if (ms == 0) return 0;
    const uint32_t real = ms / gScale;
    // A short non-zero wait never rounds down to no wait. At scale 4, a 10 ms wait takes 2 real ms
    // and a 3 ms wait takes 1.
    return real == 0 ? 1 : real;
}

bool HidLinkClock::Wait(platform::Event& event, uint32_t ms) { return event.Wait(RealMs(ms)); }

void HidLinkClock::Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(RealMs(ms))); }

void HidLinkClock::SetTestScale(uint32_t scale) { gScale = scale == 0 ? 1 : scale; }

uint32_t HidLinkClock::TestScale() { return gScale; }
