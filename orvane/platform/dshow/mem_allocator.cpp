// The memory allocator (CLSID_MemoryAllocator) and its media samples, with the published
// commit/decommit behaviour: buffers exist while committed, GetBuffer waits for a free one,
// Decommit wakes waiters and frees each buffer once it has come back.
#include "orvane/platform/dshow/mem_allocator.h"

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "orvane/platform/dshow/media_type.h"

namespace orvane::platform::dshow {

namespace {

class MemAllocator;

// A sample owns one aligned buffer for its whole life and is reused across GetBuffer calls; when
// its count reaches zero it is not deleted here but handed to owner_, which queues it again or
// deletes it.
class MediaSample final : public IMediaSample2 {
  public:
    MediaSample(MemAllocator* owner, LONG size, LONG align) : owner_(owner), size_(size) {
        // Alignment defaults to 16 when cbAlign is 0 or 1, and the size is rounded up to a
        // multiple of it, as aligned_alloc needs: 100 bytes at 16 become 112, and a size of 0
        // becomes 16 bytes. A failed allocation leaves buffer_ null, which ok() reports.
        std::size_t alignment = align > 1 ? static_cast<std::size_t>(align) : 16;
        std::size_t bytes =
            (static_cast<std::size_t>(size > 0 ? size : 1) + alignment - 1) / alignment * alignment;
        buffer_ = static_cast<BYTE*>(std::aligned_alloc(alignment, bytes));
    }
    ~MediaSample() {
        DeleteMediaType(media_type_);
        std::free(buffer_);
    }
    bool ok() const { return buffer_ != nullptr; }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMediaSample || riid == IID_IMediaSample2) {
            *ppv = static_cast<IMediaSample2*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return refs_.Add(); }
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE GetPointer(BYTE** ppBuffer) override {
        if (ppBuffer == nullptr) return E_POINTER;
        *ppBuffer = buffer_;
        return S_OK;
    }
    LONG STDMETHODCALLTYPE GetSize() override { return size_; }
    HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
        if (!(flags_ & AM_SAMPLE_TIMEVALID)) return MakeHresult(0x80040249);  // VFW_E_SAMPLE_TIME_NOT_SET
        if (pStart) *pStart = start_;
        // Without a stop time the end reported is start + 1, with a success code that says so;
        // without a start time nothing is written.
        if (pEnd) *pEnd = (flags_ & AM_SAMPLE_STOPVALID) ? stop_ : start_ + 1;
        return (flags_ & AM_SAMPLE_STOPVALID) ? S_OK : MakeHresult(0x00040270);  // VFW_S_NO_STOP_TIME
    }
    HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* pStart, REFERENCE_TIME* pEnd) override {
        // Both flags are cleared first, so a null pStart marks the sample untimed, and pEnd counts
        // only with a start.
        flags_ &= ~(AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID);
        if (pStart) {
            start_ = *pStart;
            flags_ |= AM_SAMPLE_TIMEVALID;
            if (pEnd) {
                stop_ = *pEnd;
                flags_ |= AM_SAMPLE_STOPVALID;
            }
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsSyncPoint() override {
        return (flags_ & AM_SAMPLE_SPLICEPOINT) ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL b) override { return SetFlag(AM_SAMPLE_SPLICEPOINT, b); }
    HRESULT STDMETHODCALLTYPE IsPreroll() override { return (flags_ & AM_SAMPLE_PREROLL) ? S_OK : S_FALSE; }
    HRESULT STDMETHODCALLTYPE SetPreroll(BOOL b) override { return SetFlag(AM_SAMPLE_PREROLL, b); }
    LONG STDMETHODCALLTYPE GetActualDataLength() override { return actual_; }
    HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG len) override {
        // len may be 0 to size_ inclusive; anything else leaves actual_ unchanged.
        if (len < 0 || len > size_) return VFW_E_BUFFER_OVERFLOW;
        actual_ = len;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** ppMediaType) override {
        if (ppMediaType == nullptr) return E_POINTER;
        *ppMediaType = nullptr;
        // S_FALSE when no type change is marked; otherwise the caller owns a fresh copy, to free
        // with DeleteMediaType.
        if (!(flags_ & AM_SAMPLE_TYPECHANGED) || media_type_ == nullptr) return S_FALSE;
        *ppMediaType = AllocMediaType(*media_type_);
        return *ppMediaType ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* mt) override {
        // The old type goes first, so a failed copy leaves the sample with no type and the change
        // flag cleared.
        DeleteMediaType(media_type_);
        media_type_ = nullptr;
        flags_ &= ~AM_SAMPLE_TYPECHANGED;
        if (mt == nullptr) return S_OK;
        media_type_ = AllocMediaType(*mt);
        if (media_type_ == nullptr) return E_OUTOFMEMORY;
        flags_ |= AM_SAMPLE_TYPECHANGED;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE IsDiscontinuity() override {
        return (flags_ & AM_SAMPLE_DATADISCONTINUITY) ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL b) override {
        return SetFlag(AM_SAMPLE_DATADISCONTINUITY, b);
    }
    HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override {
        if (!media_time_valid_) return VFW_E_MEDIA_TIME_NOT_SET;
        if (pStart) *pStart = media_start_;
        if (pEnd) *pEnd = media_stop_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* pStart, LONGLONG* pEnd) override {
        // Either pointer null marks the media time unset.
        media_time_valid_ = pStart != nullptr && pEnd != nullptr;
        if (media_time_valid_) media_start_ = *pStart, media_stop_ = *pEnd;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetProperties(DWORD cbProperties, BYTE* pbProperties) override {
        if (pbProperties == nullptr) return E_POINTER;
        AM_SAMPLE2_PROPERTIES p{};
        p.cbData = sizeof(p);
        p.dwSampleFlags = flags_;
        p.lActual = actual_;
        p.tStart = start_;
        p.tStop = stop_;
        // Points at the sample's own copy, not a duplicate; it stays valid only while the sample
        // keeps that type.
        p.pMediaType = (flags_ & AM_SAMPLE_TYPECHANGED) ? media_type_ : nullptr;
        p.pbBuffer = buffer_;
        p.cbBuffer = size_;
        // Only as many bytes as the caller's buffer holds are written, so a short cbProperties
        // gets a prefix of the structure.
        std::memcpy(pbProperties, &p, cbProperties < sizeof(p) ? cbProperties : sizeof(p));
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetProperties(DWORD cbProperties, const BYTE* pbProperties) override {
        if (pbProperties == nullptr) return E_POINTER;
        AM_SAMPLE2_PROPERTIES p{};
        // Fields beyond cbProperties stay zero. The type-changed flag comes only through
        // SetMediaType, so it is raised only when a type was given and copied.
        std::memcpy(&p, pbProperties, cbProperties < sizeof(p) ? cbProperties : sizeof(p));
        flags_ = p.dwSampleFlags & ~AM_SAMPLE_TYPECHANGED;
        actual_ = p.lActual;
        start_ = p.tStart;
        stop_ = p.tStop;
        if (p.dwSampleFlags & AM_SAMPLE_TYPECHANGED) SetMediaType(p.pMediaType);
        return S_OK;
    }

    // Back in the free list: a fresh sample for the next user.
    void ResetForReuse() {
        SetMediaType(nullptr);
        flags_ = 0;
        actual_ = 0;
        start_ = stop_ = 0;
        media_time_valid_ = false;
        // After Release has dropped the count to zero, this restores the single reference the next
        // GetBuffer caller receives.
        refs_.Add();
    }

  private:
    static constexpr HRESULT VFW_E_BUFFER_OVERFLOW = MakeHresult(0x8004020D);
    static constexpr HRESULT VFW_E_MEDIA_TIME_NOT_SET = MakeHresult(0x80040251);
    HRESULT SetFlag(DWORD flag, BOOL on) {
        if (on)
            flags_ |= flag;
        else
            flags_ &= ~flag;
        return S_OK;
    }

    // Not a counted reference; the allocator stays alive through the AddRef GetBuffer takes for
    // each outstanding sample.
    MemAllocator* owner_;
    RefCount refs_;
    BYTE* buffer_ = nullptr;
    LONG size_;
    LONG actual_ = 0;
    DWORD flags_ = 0;
    REFERENCE_TIME start_ = 0, stop_ = 0;
    LONGLONG media_start_ = 0, media_stop_ = 0;
    bool media_time_valid_ = false;
    AM_MEDIA_TYPE* media_type_ = nullptr;
};

// Samples move between free_ and callers: GetBuffer takes from the front, and ReleaseBuffer puts
// them back at the end or deletes them when decommitted. outstanding_ counts those out, and mutex_
// guards every field.
class MemAllocator final : public IMemAllocator {
  public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (ppv == nullptr) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IMemAllocator) {
            *ppv = static_cast<IMemAllocator*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ORVANE_PLATFORM_REFCOUNT(refs_)

    HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* req,
                                            ALLOCATOR_PROPERTIES* actual) override {
        if (req == nullptr || actual == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        // Properties are fixed while committed and while any sample is out, since those samples
        // carry the old size.
        if (committed_) return VFW_E_ALREADY_COMMITTED;
        if (outstanding_ > 0) return VFW_E_BUFFERS_OUTSTANDING;
        // cbAlign must be a power of two: 16 & 15 is 0 and passes, 12 & 11 is 8 and fails, and 0
        // is refused outright. The request is accepted unchanged and echoed as actual.
        if (req->cbAlign == 0 || (req->cbAlign & (req->cbAlign - 1)) != 0) return VFW_E_BADALIGN;
        if (req->cBuffers < 0 || req->cbBuffer < 0 || req->cbPrefix < 0) return E_INVALIDARG;
        props_ = *req;
        props_set_ = true;
        *actual = props_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* props) override {
        if (props == nullptr) return E_POINTER;
        std::lock_guard<std::mutex> lock(mutex_);
        *props = props_;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Commit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (committed_) return S_OK;
        if (!props_set_ || props_.cBuffers <= 0 || props_.cbBuffer <= 0) return VFW_E_SIZENOTSET;
        // Samples that are still out from before a decommit count towards the new set.
        while (static_cast<LONG>(free_.size()) + outstanding_ < props_.cBuffers) {
            // With cBuffers 4 and one sample still out after a decommit, three are created here.
            auto* sample = new (std::nothrow) MediaSample(this, props_.cbBuffer, props_.cbAlign);
            if (sample == nullptr || !sample->ok()) {
                delete sample;
                // The samples created so far are freed, and the allocator stays uncommitted.
                FreeAll();
                return E_OUTOFMEMORY;
            }
            free_.push_back(sample);
        }
        committed_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Decommit() override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!committed_) return S_OK;
        committed_ = false;
        // Only free samples are deleted here; outstanding ones are deleted in ReleaseBuffer when
        // they come back, and notify_all wakes GetBuffer waiters so they return
        // VFW_E_NOT_COMMITTED.
        FreeAll();
        available_.notify_all();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** ppBuffer, REFERENCE_TIME*, REFERENCE_TIME*,
                                        DWORD dwFlags) override {
        if (ppBuffer == nullptr) return E_POINTER;
        *ppBuffer = nullptr;
        std::unique_lock<std::mutex> lock(mutex_);
        // committed_ is rechecked after every wake, so a Decommit during the wait ends it, and a
        // spurious wake just waits again.
        for (;;) {
            if (!committed_) return VFW_E_NOT_COMMITTED;
            if (!free_.empty()) break;
            if (dwFlags & AM_GBF_NOWAIT) return VFW_E_TIMEOUT;
            available_.wait(lock);
        }
        MediaSample* sample = free_.front();
        free_.pop_front();
        ++outstanding_;
        AddRef();  // each outstanding sample keeps its allocator alive
        *ppBuffer = sample;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* pBuffer) override {
        if (pBuffer == nullptr) return E_POINTER;
        // In this code it is reached from MediaSample::Release once a sample's count drops to
        // zero.
        auto* sample = static_cast<MediaSample*>(pBuffer);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            --outstanding_;
            // A sample returning while committed is reset and queued for one waiter; after
            // Decommit it is deleted instead, which is how Decommit frees samples that were out.
            if (committed_) {
                sample->ResetForReuse();
                free_.push_back(sample);
                available_.notify_one();
            } else {
                delete sample;
            }
        }
        // Drops the reference GetBuffer took, after unlocking, since it may destroy the allocator
        // and its mutex.
        Release();
        return S_OK;
    }

  private:
    // Only free samples remain: each outstanding one holds a reference, so none is out when this
    // runs.
    ~MemAllocator() { FreeAll(); }
    void FreeAll() {
        for (MediaSample* s : free_) delete s;
        free_.clear();
    }

    RefCount refs_;
    std::mutex mutex_;
    std::condition_variable available_;
    // Fields are cBuffers, cbBuffer, cbAlign, cbPrefix; nothing is allocated until SetProperties
    // succeeds.
    ALLOCATOR_PROPERTIES props_{0, 0, 1, 0};
    bool props_set_ = false;
    bool committed_ = false;
    std::deque<MediaSample*> free_;
    LONG outstanding_ = 0;
};

ULONG MediaSample::Release() {
    ULONG left = refs_.Drop();
    if (left == 0) owner_->ReleaseBuffer(this);
    return left;
}

}  // namespace

HRESULT CreateMemoryAllocator(REFIID riid, void** ppv) {
    auto* allocator = new (std::nothrow) MemAllocator;
    if (allocator == nullptr) return E_OUTOFMEMORY;
    HRESULT hr = allocator->QueryInterface(riid, ppv);
    // After QueryInterface adds the caller's reference this drops creation's, so a failed query
    // destroys the allocator.
    allocator->Release();
    return hr;
}

namespace {
// Constructed during static initialisation, pairing CLSID_MemoryAllocator with
// CreateMemoryAllocator.
const ComClassRegistration kRegistration(CLSID_MemoryAllocator, CreateMemoryAllocator);
}  // namespace

}  // namespace orvane::platform::dshow
