// A renderer for tests: one input pin that takes any video type (or the types it is told to
// offer), records every sample it receives and can hold each one for a while.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "orvane/platform/dshow/enumerators.h"
#include "orvane/platform/dshow/filter_base.h"

namespace orvane::test {

// One record per sample that Receive accepts. The subtype, width and height come from the type in
// force for that sample: the connected type, or the last type a sample carried.
struct ReceivedSample {
    GUID subtype;
    LONG width;
    LONG height;
    LONG length;
    // True only for a sample that carried its own media type; that type stays in force for the
    // samples after it.
    bool type_changed;
    std::vector<BYTE> head;  // the first bytes
    std::vector<BYTE> data;  // all of them, when the sink keeps data
};

// A filter with a single input pin, made in the constructor and listed in pins_. Tests set the
// public fields below before connecting or streaming, and read what arrived through WaitForSamples
// and Samples.
class TestSink final : public platform::dshow::FilterBase {
  public:
    class InputPin final : public platform::dshow::PinBase, public IMemInputPin {
      public:
        explicit InputPin(TestSink* sink) : PinBase(sink, PINDIR_INPUT, L"In"), sink_(sink) {}
        ~InputPin() override { SafeRelease(allocator_); }
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
            return PinBase::QueryInterface(riid, ppv);
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return PinBase::AddRef(); }
        ULONG STDMETHODCALLTYPE Release() override { return PinBase::Release(); }

        HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_UNEXPECTED; }
        // This runs under the filter lock and refuses a second connection. QueryAccept has already
        // required a bitmap header, so the dereference below has one to copy. The header and
        // subtype are cached so that Receive can report a size for samples that carry no type.
        HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* mt) override {
            std::lock_guard<std::recursive_mutex> lock(filter_->lock());
            if (connected_) return VFW_E_ALREADY_CONNECTED;
            if (QueryAccept(mt) != S_OK) return VFW_E_TYPE_NOT_ACCEPTED;
            HRESULT hr = SetConnection(connector, *mt);
            if (FAILED(hr)) return hr;
            current_ = *platform::dshow::VideoBitmapHeader(*mt);
            subtype_ = mt->subtype;
            return S_OK;
        }
        // This is allowed only while stopped. The held allocator is released, so a later
        // connection starts without one.
        HRESULT STDMETHODCALLTYPE Disconnect() override {
            std::lock_guard<std::recursive_mutex> lock(filter_->lock());
            if (filter_->state() != State_Stopped) return VFW_E_NOT_STOPPED;
            if (!connected_) return S_FALSE;
            SafeRelease(allocator_);
            ClearConnection();
            return S_OK;
        }
        // Accepts a video type that has a bitmap header. If accepted_subtypes is not empty, the
        // subtype must also be in it: with {YUY2}, an I420 type gets S_FALSE.
        HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* mt) override {
            if (mt == nullptr || mt->majortype != MEDIATYPE_Video ||
                platform::dshow::VideoBitmapHeader(*mt) == nullptr)
                return S_FALSE;
            if (!sink_->accepted_subtypes.empty()) {
                bool found = false;
                for (const GUID& g : sink_->accepted_subtypes) found = found || g == mt->subtype;
                if (!found) return S_FALSE;
            }
            return S_OK;
        }
        // The enumerator gets one fresh copy of each Offered entry, in the order of the Offer
        // calls.
        HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override {
            std::vector<AM_MEDIA_TYPE*> copies;
            for (auto& mt : sink_->offered) copies.push_back(platform::dshow::AllocMediaType(mt.type));
            return platform::dshow::CreateMediaTypeEnum(std::move(copies), out);
        }
        HRESULT STDMETHODCALLTYPE EndOfStream() override { return S_OK; }
        HRESULT STDMETHODCALLTYPE BeginFlush() override { return S_OK; }
        HRESULT STDMETHODCALLTYPE EndFlush() override { return S_OK; }
        HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return S_OK; }

        // The standard memory allocator is created on first use and kept. Each call adds one
        // reference, which belongs to the caller.
        HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override {
            if (allocator_ == nullptr) {
                HRESULT hr = CoCreateInstance(CLSID_MemoryAllocator, nullptr, CLSCTX_INPROC_SERVER,
                                              IID_IMemAllocator, reinterpret_cast<void**>(&allocator_));
                if (FAILED(hr)) return hr;
            }
            allocator_->AddRef();
            *out = allocator_;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL) override {
            // The new allocator gets its reference before the old one is released, so being told
            // of the allocator already held never drops its count to zero in between.
            if (allocator) allocator->AddRef();
            SafeRelease(allocator_);
            allocator_ = allocator;
            ++sink_->allocator_notifications;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES*) override {
            return E_NOTIMPL;
        }
        // in_receive stays true for the whole call, the hold included, so a test can see that a
        // thread is inside Receive. While stopped, nothing is recorded and S_FALSE is returned.
        HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override {
            sink_->in_receive = true;
            if (filter_->state() == State_Stopped) {
                sink_->in_receive = false;
                return S_FALSE;
            }
            ReceivedSample r{};
            AM_MEDIA_TYPE* changed = nullptr;
            if (sample->GetMediaType(&changed) == S_OK && changed) {
                current_ = *platform::dshow::VideoBitmapHeader(*changed);
                subtype_ = changed->subtype;
                r.type_changed = true;
                platform::dshow::DeleteMediaType(changed);
            }
            r.subtype = subtype_;
            r.width = current_.biWidth;
            r.height = current_.biHeight;
            r.length = sample->GetActualDataLength();
            BYTE* data = nullptr;
            sample->GetPointer(&data);
            // head keeps min(length, 64) bytes: a 10-byte sample keeps 10, a 200-byte one keeps
            // 64.
            r.head.assign(data, data + (r.length < 64 ? r.length : 64));
            if (sink_->keep_data) r.data.assign(data, data + r.length);
            // The sleep comes before the sample is recorded, so WaitForSamples sees it only once
            // the hold is over, and the caller stays blocked meanwhile.
            if (sink_->hold.count() > 0) std::this_thread::sleep_for(sink_->hold);
            {
                // samples is only touched under mutex; waiters are woken after the lock is
                // dropped.
                std::lock_guard<std::mutex> lock(sink_->mutex);
                sink_->samples.push_back(std::move(r));
            }
            sink_->arrived.notify_all();
            sink_->in_receive = false;
            return S_OK;
        }
        // done counts the samples accepted, and the loop stops at the first one refused. If the
        // third of three is refused, done is 2; while stopped, it is 0. The return is S_OK either
        // way.
        HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** s, LONG n, LONG* done) override {
            *done = 0;
            for (LONG i = 0; i < n; ++i, ++*done)
                if (Receive(s[i]) != S_OK) break;
            return S_OK;
        }
        HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return S_OK; }

      protected:
        // Gives the IMemInputPin view for that interface id and null for any other.
        void* QueryExtra(REFIID riid) override {
            return riid == IID_IMemInputPin ? static_cast<IMemInputPin*>(this) : nullptr;
        }

      private:
        TestSink* sink_;
        IMemAllocator* allocator_ = nullptr;
        // The type in force: set on connection and replaced by any type a sample carries.
        BITMAPINFOHEADER current_{};
        GUID subtype_{};
    };

    // type.pbFormat points at this entry's own vih.
    struct Offered {
        AM_MEDIA_TYPE type;
        VIDEOINFOHEADER vih;
    };

    TestSink() : FilterBase(GUID_NULL) {
        pin_ = new InputPin(this);
        pins_.push_back(pin_);
    }

    IPin* pin() { return pin_; }

    // Offers a type (VIDEOINFOHEADER) on the pin's media-type enumeration.
    void Offer(const GUID& subtype, LONG width, LONG height) {
        // The value-initialized entry leaves every field that is not set below at zero.
        offered.push_back({});
        Offered& o = offered.back();
        o.vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        o.vih.bmiHeader.biWidth = width;
        o.vih.bmiHeader.biHeight = height;
        o.type.majortype = MEDIATYPE_Video;
        o.type.subtype = subtype;
        o.type.formattype = FORMAT_VideoInfo;
        o.type.cbFormat = sizeof(VIDEOINFOHEADER);
        // push_back may reallocate offered and move every entry, so each entry's pbFormat is
        // pointed back at its own vih after each call. Fixing only the new entry would leave older
        // ones pointing into freed storage.
        for (auto& each : offered) each.type.pbFormat = reinterpret_cast<BYTE*>(&each.vih);
    }

    // Returns true once at least count samples are recorded and false on timeout. The predicate is
    // checked first, so a count that is already reached returns at once.
    bool WaitForSamples(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(mutex);
        return arrived.wait_for(lock, timeout, [&] { return samples.size() >= count; });
    }
    // Returns a copy taken under the lock, so the caller can read it while Receive keeps
    // appending.
    std::vector<ReceivedSample> Samples() {
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }

    std::vector<GUID> accepted_subtypes;  // empty: any video type
    std::vector<Offered> offered;
    // How long each Receive sleeps before recording; zero means no sleep.
    std::chrono::milliseconds hold{0};
    // When true, Receive copies every byte of each sample, not just the head.
    bool keep_data = false;
    std::atomic<bool> in_receive{false};
    std::atomic<int> allocator_notifications{0};
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<ReceivedSample> samples;

  private:
    InputPin* pin_;
};

}  // namespace orvane::test
