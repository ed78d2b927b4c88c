// The clock of the HID link: every wait of the link and of the requests on it measures and
// sleeps through it. A test scale runs link time faster: at scale n, link time reads n times
// real time, and a wait of t link milliseconds takes t / n real ones (at least 1).
#pragma once

#include <cstdint>

#include "platform/hid.h"

class HidLinkClock {
  public:
    // Link milliseconds since a fixed point of a steady clock.
    static uint64_t NowMs();
    // Waits up to ms link milliseconds for the event; true when it is set.
    static bool Wait(platform::Event& event, uint32_t ms);
    static void Sleep(uint32_t ms);

    // How much faster than real time link time runs (tests); 1, the default, is real time.
    static void SetTestScale(uint32_t scale);
    static uint32_t TestScale();

    // The link time that has passed since a wait began.
    class Stopwatch {
      public:
        Stopwatch() : mStartMs(NowMs()) {}
        // True once more than timeoutMs have passed.
        bool Exceeded(uint32_t timeoutMs) const { return NowMs() - mStartMs > timeoutMs; }

      private:
        uint64_t mStartMs;
    };

  private:
    static uint32_t RealMs(uint32_t ms);
};
