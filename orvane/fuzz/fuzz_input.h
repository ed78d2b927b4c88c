// Reads a fuzz input front to back: fixed-size little-endian fields, then the rest. Fields past
// the end read as zero. Each read moves the input on, so a harness reads every value into a named
// variable first: two reads (or a read and rest_size()) in one expression run in an order the
// compiler chooses.
#pragma once

#include <cstddef>
#include <cstdint>

namespace orvane::fuzzing {

class FuzzInput {
  public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t U8() { return static_cast<uint8_t>(Take(1)); }
    int16_t I16() { return static_cast<int16_t>(static_cast<uint16_t>(Take(2))); }
    uint32_t U32() { return static_cast<uint32_t>(Take(4)); }
    int32_t I32() { return static_cast<int32_t>(U32()); }
    uint64_t U64() { return Take(8); }
    const uint8_t* rest() const { return data_ + at_; }
    size_t rest_size() const { return size_ - at_; }
    bool empty() const { return at_ >= size_; }

  private:
    uint64_t Take(size_t n) {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            if (at_ < size_) v |= static_cast<uint64_t>(data_[at_++]) << (8 * i);
        }
        return v;
    }

    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// Reads every byte of each plane row by row, so that a plane shorter than its size claims shows
// up under the address sanitizer.
inline volatile uint32_t g_touched = 0;
inline void TouchPlane(const uint8_t* plane, int stride, int width, int height) {
    uint32_t sum = 0;
    if (plane == nullptr || width <= 0 || height <= 0) return;
    for (int row = 0; row < height; ++row) {
        const uint8_t* p = plane + static_cast<int64_t>(row) * stride;
        for (int col = 0; col < width; ++col) sum += p[col];
    }
    g_touched = sum;
}

}  // namespace orvane::fuzzing
