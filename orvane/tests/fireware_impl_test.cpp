// The upgrade procedure of the firmware core, driven through a transport of the test's own over a
// simulated camera whose extension unit holds the device texts.
#include "orvane/src/fireware_impl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvane/platform/sim/camera_world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/src/windows/com_ptr.h"
#include "orvane/src/windows/device_info_ds.h"
#include "orvane/src/windows/uvc_extension_units_ds.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace sim = platform::sim;

// Attach passes this path to DeviceInfoDS::GetDeviceFilter and fails if no filter comes back. Its
// vid_ and pid_ fields carry the same numbers that SetUp gives the endpoint.
const char kPath[] =
    "\\\\?\\usb#vid_1234&pid_5678&mi_00#7&1a2b&0&0000#{65e8773d-8f56-11d0-a3b9-00a0c9223196}\\global";
// Written out here rather than taken from the library, so that a wrong constant there shows.
const GUID kDeviceProperties = {0x0239736B, 0x49BD, 0x4246, {0x8C, 0xCB, 0x27, 0x16, 0x25, 0xA4, 0x7D, 0x6D}};

// What the host hears, in order.
struct Event {
    // A progress event keeps path empty and status at -1. A finish event keeps progress at -1.
    // Because operator== is defaulted, two events match only when all four fields match.
    int progress = -1;  // -1: a finish
    std::string path;
    int status = -1;
    std::string message;
    bool operator==(const Event&) const = default;
};
Event Progress(int percent) { return {percent, "", -1, ""}; }
Event Finished(const std::string& path, int status, const std::string& message) {
    return {-1, path, status, message};
}
// Used by gtest to print mismatched event lists. A progress event prints only its percent; a
// finish event prints path, status and message.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    if (e.progress >= 0) return out << "progress " << e.progress;
    return out << "finished(" << e.path << ", " << e.status << ", \"" << e.message << "\")";
}

// Reports may come from two threads when a second Upgrade is refused.
class RecordingDelegate : public FirewareInterface::Delegate {
  public:
    // Reports go to events under mutex_. The public vector lets single-threaded tests compare and
    // clear it directly.
    ~RecordingDelegate() override = default;
    void OnUpgradeProgressUpdated(int percent) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(Progress(percent));
    }
    void OnUpgradeFinished(const std::string& path, FirewareInterface::UpgradeStatus status,
                           const std::string& message) override {
        std::lock_guard<std::mutex> lock(mutex_);
        events.push_back(Finished(path, status, message));
    }
    // Returns a copy taken under the lock, so a test can read while another thread may still
    // report.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> lock(mutex_);
        return events;
    }
    std::vector<Event> events;

  private:
    std::mutex mutex_;
};

// A transport of the test's own: it attaches to the simulated camera's device-properties unit;
// the transfer and the re-attachment do what the test scripts.
class TestUpdater : public FirewareImpl {
  public:
    // Each instance is a camera-type core bound to one endpoint. The core reports to the given
    // delegate, which may be null.
    TestUpdater(const UsbEndpoint& endpoint, Delegate* delegate)
        : FirewareImpl(FirewareType::kCamera, endpoint, delegate) {}
    // Detaching here releases the extension units before the filter and the DeviceInfoDS that
    // produced them.
    ~TestUpdater() override { Detach(); }

    // Detach comes first, so a repeated call, such as the default Reopen, starts from nothing.
    // Each failing step returns false and leaves no units attached, so attached() stays false. On
    // success the texts are read at once, so model_code() and fireware_version() reflect the
    // device as it is now.
    bool Attach() {
        Detach();
        info_ = std::make_unique<DeviceInfoDS>();
        // Init returns 0 on success.
        if (info_->Init() != 0) return false;
        filter_ = ComPtr<IBaseFilter>(info_->GetDeviceFilter(kPath));
        if (!filter_) return false;
        // The unit is built on filter_'s raw pointer, which is why Detach drops the units before
        // filter_.
        auto unit = std::make_unique<UvcExtensionUnitsDS>(filter_.get());
        if (!unit->Init(kDeviceProperties)) return false;
        AttachExtensionUnits(std::move(unit));
        ReadDeviceProperties();
        return true;
    }

    // Records every file the core hands over. It then runs the scripted transfer, or reports
    // success without doing anything when none is set.
    bool TransferImage(std::shared_ptr<FirewareFile> file) override {
        transferred.push_back(file);
        return transfer ? transfer(file) : true;
    }
    // Calls are counted from 1, and the scripted reopen receives that count so it can succeed or
    // fail at a chosen attempt. With no script, a successful Attach re-reads the version the
    // simulated device now reports.
    bool Reopen() override {
        ++reopen_calls;
        return reopen ? reopen(reopen_calls) : Attach();
    }

    using FirewareImpl::ReportFinished;
    using FirewareImpl::ReportProgress;
    // Checks the core's protected extension_units and reader members, which are set only by a
    // successful AttachExtensionUnits.
    bool attached() const { return extension_units != nullptr && reader != nullptr; }

    std::function<bool(std::shared_ptr<FirewareFile>)> transfer;
    // Receives the 1-based attempt number from Reopen.
    std::function<bool(int call)> reopen;
    std::vector<std::shared_ptr<FirewareFile>> transferred;
    int reopen_calls = 0;

  private:
    void Detach() {
        DetachExtensionUnits();
        filter_.Reset();
        info_.reset();
    }
    std::unique_ptr<DeviceInfoDS> info_;
    ComPtr<IBaseFilter> filter_;
};

// With these defaults the model code gives model index 2. The version sorts below kNewer, so an
// unforced upgrade to kNewer passes the version check.
struct DeviceTexts {
    std::string model_code = "RX50620";
    std::string version = "V200-20240601-120000";
    std::string property_9 = "nine";
    std::string property_21 = "twenty-one";
    std::string property_22 = "twenty-two";
};

class FirewareImplTest : public ::testing::Test {
  protected:
    // Removing every simulated camera first means each test sees only the camera it adds. The
    // per-process directory keeps parallel runs apart.
    void SetUp() override {
        sim::RemoveAllCameras();
        dir_ = fs::path(::testing::TempDir()) / ("fireware_impl_" + std::to_string(getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        endpoint_.set_vid(0x1234);
        endpoint_.set_pid(0x5678);
        endpoint_.set_port(3);
        endpoint_.set_hub(2);
    }
    // The updater is destroyed first, so it detaches while its simulated camera still exists.
    void TearDown() override {
        updater_.reset();
        sim::RemoveAllCameras();
        fs::remove_all(dir_);
    }

    // A camera whose device texts are controls of 32 bytes, NUL-padded.
    sim::Firmware& AddCamera(const DeviceTexts& texts = {}) {
        // camera_ is kept so that transfer scripts can change the firmware version the device
        // reports after an upgrade.
        camera_ = sim::AddCamera(sim::CameraConfig{});
        sim::Firmware& fw = camera_->firmware();
        // The order is model code, version, then properties 9, 21 and 22, matching the DeviceTexts
        // fields.
        fw.SetDeviceTexts(
            {texts.model_code, texts.version, texts.property_9, texts.property_21, texts.property_22});
        return fw;
    }
    // Installs what was transferred: the device reports the file's version from then on.
    void InstallOnTransfer() {
        // The script reads camera_ when it runs, not when it is set. This imitates a successful
        // install: a later re-read yields the file's version.
        updater_->transfer = [this](std::shared_ptr<FirewareFile> file) {
            camera_->firmware().SetFirewareVersion(file->version());
            return true;
        };
    }
    // Attach is checked with EXPECT, so a failing attach is recorded but the updater is still
    // returned and the test goes on.
    TestUpdater& Attached(const DeviceTexts& texts = {}) {
        AddCamera(texts);
        updater_ = std::make_unique<TestUpdater>(endpoint_, &delegate_);
        EXPECT_TRUE(updater_->Attach());
        return *updater_;
    }
    // The name cam_<version>.img lets VersionFromFileName find the version. The default 200 bytes
    // is above the 96-byte minimum that FirewareFile::Open needs.
    std::string Image(const std::string& version, std::size_t size = 200) {
        fs::path path = dir_ / ("cam_" + version + ".img");
        std::ofstream out(path, std::ios::binary);
        out << std::string(size, 'i');
        return path.string();
    }
    // resize_file gives sizes up to and past 2 GiB without writing data.
    std::string SparseImage(const std::string& version, uint64_t size) {
        fs::path path = dir_ / ("cam_" + version + ".img");
        std::ofstream(path, std::ios::binary).close();
        fs::resize_file(path, size);
        return path.string();
    }

    fs::path dir_;
    UsbEndpoint endpoint_;
    std::shared_ptr<sim::Camera> camera_;
    RecordingDelegate delegate_;
    std::unique_ptr<TestUpdater> updater_;
};

// Compared as text, "V201" sorts after the default device version's "V200", so this file counts as
// newer.
const char kNewer[] = "V201-20240701-120000";
// Real time after which a call that should return at once counts as hanging.
constexpr std::chrono::seconds kHangGuard{10};

// ---- attachment and device texts ----------------------------------------------------------------

TEST_F(FirewareImplTest, StartsDetachedWithTheEndpointsNumbers) {
    // Built without Attach: the endpoint numbers are available, but no device texts have been
    // read.
    TestUpdater updater(endpoint_, &delegate_);
    EXPECT_FALSE(updater.attached());
    EXPECT_EQ(updater.model_index(), 0u);
    EXPECT_EQ(updater.fireware_version(), "");
    EXPECT_EQ(updater.model_code(), "");
    EXPECT_EQ(updater.vid(), 0x1234);
    EXPECT_EQ(updater.pid(), 0x5678);
    EXPECT_EQ(updater.port(), 3);
    EXPECT_EQ(updater.hub(), 2);
}

TEST_F(FirewareImplTest, ReadsTheDeviceTextsFromTheirSelectors) {
    sim::Firmware& fw = AddCamera({"RX50210", "V100-20230101-000000", "p9", "p21", "p22"});
    TestUpdater updater(endpoint_, &delegate_);
    ASSERT_TRUE(updater.Attach());
    EXPECT_EQ(updater.model_code(), "RX50210");
    EXPECT_EQ(updater.fireware_version(), "V100-20230101-000000");
    EXPECT_EQ(updater.property_9(), "p9");
    EXPECT_EQ(updater.property_21(), "p21");
    EXPECT_EQ(updater.property_22(), "p22");
    // Model code RX50210 maps to model index 1.
    EXPECT_EQ(updater.model_index(), 1u);

    // After the node probe: a length query and a read of 32 bytes per text, in this order.
    fw.ClearRequests();
    // Requests were cleared after Attach, so only this re-read is counted.
    updater.ReadDeviceProperties();
    auto requests = fw.Requests();
    // Five texts, each read as a length query followed by a 32-byte read, give 10 requests.
    ASSERT_EQ(requests.size(), 10u);
    // The other tests show that selector 12 holds the model code and selector 8 the version.
    const ULONG order[] = {12, 9, 22, 21, 8};
    // i / 2 picks the text and i % 2 the step. For example, i = 5 is the 32-byte read of order[2],
    // selector 22.
    for (std::size_t i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(requests[i].set, kDeviceProperties);
        EXPECT_EQ(requests[i].selector, order[i / 2]);
        EXPECT_EQ(requests[i].flags, 0x10000001u);
        EXPECT_EQ(requests[i].length, i % 2 == 0 ? 0u : 32u);
    }
}

// Only the two exact codes map to a model. Changing the case, adding a space, adding or dropping a
// character, or using an empty or unknown code gives 0.
TEST_F(FirewareImplTest, OnlyTheExactModelCodesAreSupported) {
    struct Case {
        std::string model_code;
        uint32_t model;
    };
    const Case cases[] = {
        {"RX50210", 1}, {"RX50620", 2},  {"rx50210", 0}, {"RX50210 ", 0}, {"RX50210X", 0},
        {"RX5021", 0},  {"RX50620a", 0}, {"", 0},        {"RX50320", 0},
    };
    for (const Case& c : cases) {
        // Clearing the cameras makes each case's Attached add one fresh camera with its own model
        // code.
        sim::RemoveAllCameras();
        DeviceTexts texts;
        texts.model_code = c.model_code;
        TestUpdater& updater = Attached(texts);
        EXPECT_EQ(updater.model_index(), c.model) << c.model_code;
        // Resetting detaches the updater before the next case removes its camera.
        updater_.reset();
    }
}

// Only selector 9 exists, so the model code and version cannot be read. The test expects them
// empty and the model index 0, while property 9 is still read.
TEST_F(FirewareImplTest, UnreadableTextsGiveModelZeroAndAnEmptyVersion) {
    camera_ = sim::AddCamera(sim::CameraConfig{});
    camera_->firmware().AddControl(kDeviceProperties, 9, 8, {'o', 'n', 'l', 'y'});
    TestUpdater updater(endpoint_, &delegate_);
    ASSERT_TRUE(updater.Attach());
    EXPECT_EQ(updater.model_code(), "");
    EXPECT_EQ(updater.model_index(), 0u);
    EXPECT_EQ(updater.fireware_version(), "");
    EXPECT_EQ(updater.property_9(), "only");
}

TEST_F(FirewareImplTest, ATextWhoseLengthNoControlCanHaveReadsAsEmpty) {
    // A length query may claim at most 65,535 bytes; a device that claims more gets its text
    // read as empty, and the other texts are read as ever.
    sim::Firmware& fw = AddCamera({"RX50210", "V100-20230101-000000", "p9", "p21", "p22"});
    // Selector 12, the model code, claims 0xFFFFFFFF bytes, which is far beyond what a control can
    // hold.
    fw.SetControlRules(
        kDeviceProperties, 12,
        {.length_result = HRESULT_FROM_WIN32(ERROR_MORE_DATA), .length_returned = 0xFFFFFFFFu});
    // Selector 8, the version, claims 0x10000 = 65,536 bytes, one more than the 65,535 allowed.
    fw.SetControlRules(kDeviceProperties, 8,
                       {.length_result = HRESULT_FROM_WIN32(ERROR_MORE_DATA), .length_returned = 0x10000u});
    TestUpdater updater(endpoint_, &delegate_);
    ASSERT_TRUE(updater.Attach());
    EXPECT_EQ(updater.model_code(), "");
    EXPECT_EQ(updater.model_index(), 0u);
    EXPECT_EQ(updater.fireware_version(), "");
    EXPECT_EQ(updater.property_9(), "p9");
    EXPECT_EQ(updater.property_21(), "p21");
    EXPECT_EQ(updater.property_22(), "p22");
}

// ---- file checks ----------------------------------------------------------------------------

TEST_F(FirewareImplTest, InvalidFilesAreRefusedBeforeAnyProgress) {
    Attached();
    // 95 bytes is one short of the 96 bytes FirewareFile::Open needs.
    std::string short_image = Image("V300-20240101-120000", 95);
    std::string empty_image = Image("V300-20240102-120000", 0);
    std::ofstream(dir_ / "camera.img") << std::string(200, 'x');
    // Every case fails FirewareFile::Open: there is no version token, the file is too short, empty
    // or missing, or its length does not fit a 32-bit position.
    const std::string cases[] = {
        (dir_ / "camera.img").string(),
        short_image,
        empty_image,
        (dir_ / "cam_V300-20240103-120000.img").string(),  // missing
        SparseImage("V300-20240104-120000", 2147483648ull),
    };
    for (const std::string& path : cases) {
        delegate_.events.clear();
        // Forcing skips the version check, so only the file check can refuse here. The test
        // expects status 2 with no progress report first.
        updater_->Upgrade(path, true);
        EXPECT_EQ(delegate_.events, std::vector<Event>({Finished(path, 2, "Invaild fireware file.")}))
            << path;
    }
    EXPECT_TRUE(updater_->transferred.empty());
}

TEST_F(FirewareImplTest, APipeIsRefusedAtOnceAndTheNextUpgradeRuns) {
    TestUpdater& updater = Attached();
    InstallOnTransfer();
    const std::string pipe = (dir_ / "cam_V300-20240101-120000.img").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    // A writer that never writes: a read of the pipe would wait for ever.
    int writer = open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    // Upgrade runs on its own thread, so a hang shows as a timeout and not as a test that never
    // ends.
    auto refused = std::async(std::launch::async, [&] { updater.Upgrade(pipe, true); });
    if (refused.wait_for(kHangGuard) != std::future_status::ready) {
        ADD_FAILURE() << "the upgrade waits on the pipe";
        // Once its only writer is closed, a read of the pipe returns, which lets the hung upgrade
        // end.
        close(writer);  // without a writer the read ends
        writer = -1;
    }
    refused.get();
    if (writer >= 0) close(writer);
    EXPECT_EQ(delegate_.events, std::vector<Event>({Finished(pipe, 2, "Invaild fireware file.")}));

    // Not left busy.
    delegate_.events.clear();
    // A regular file right after the refused pipe must run, so the refusal did not leave the core
    // busy.
    std::string path = Image(kNewer);
    updater.Upgrade(path, false);
    EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5), Finished(path, 0, "")}));
}

TEST_F(FirewareImplTest, TheDeviceVersionMustBeBelowTheFilesUnlessForced) {
    struct Case {
        std::string device;
        std::string file;
        bool force;
        bool proceeds;
    };
    // The first two are refused because the file is not above the device. One second later in the
    // file name is enough. Forcing accepts an equal or older file. An empty device version sorts
    // below any file, and "W" sorts above any "V..." file.
    const Case cases[] = {
        {"V200-20240601-120000", "V200-20240601-120000", false, false},
        {"V200-20240601-120000", "V199-20240601-120000", false, false},
        {"V200-20240601-120000", "V200-20240601-120001", false, true},
        {"V200-20240601-120000", "V200-20240601-120000", true, true},
        {"V200-20240601-120000", "V100-20200101-000000", true, true},
        {"", "V000-00000000-000000", false, true},    // an unreadable version is below every file
        {"W", "V999-99999999-999999", false, false},  // compared as texts
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.device + " / " + c.file + (c.force ? " forced" : ""));
        sim::RemoveAllCameras();
        DeviceTexts texts;
        texts.version = c.device;
        Attached(texts);
        InstallOnTransfer();
        delegate_.events.clear();
        std::string path = Image(c.file);
        updater_->Upgrade(path, c.force);
        if (c.proceeds) {
            EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5), Finished(path, 0, "")}));
        } else {
            EXPECT_EQ(delegate_.events,
                      std::vector<Event>({Finished(path, 3, "This fireware is newest version.")}));
        }
        // A refused upgrade never reaches the transfer.
        EXPECT_EQ(updater_->transferred.size(), c.proceeds ? 1u : 0u);
        updater_.reset();
    }
}

TEST_F(FirewareImplTest, TheSizeLimitIs30MiBExclusive) {
    struct Case {
        uint64_t size;
        bool proceeds;
    };
    // 31457280 is 30 × 1,048,576, so one byte less passes. 2147483647 still opens as a file but is
    // over the limit.
    const Case cases[] = {
        {31457279, true},
        {31457280, false},
        {2147483647ull, false},
    };
    Attached();
    InstallOnTransfer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        delegate_.events.clear();
        updater_->transferred.clear();
        std::string path = SparseImage(kNewer, c.size);
        updater_->Upgrade(path, true);
        if (c.proceeds) {
            EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5), Finished(path, 0, "")}));
            ASSERT_EQ(updater_->transferred.size(), 1u);
            // The transferred file reports the full sparse length, well past 32 bits' worth of
            // real data.
            EXPECT_EQ(updater_->transferred[0]->size(), static_cast<int64_t>(c.size));
        } else {
            EXPECT_EQ(
                delegate_.events,
                std::vector<Event>({Finished(path, 4, "This fireware file size is out of limit(30MB).")}));
            EXPECT_TRUE(updater_->transferred.empty());
        }
        fs::remove(path);
    }
}

TEST_F(FirewareImplTest, TheChecksRunInTheirOrder) {
    // A file failing several checks reports the first: open, then version, then size.
    struct Case {
        const char* name;
        uint64_t size;
        std::string version;
        bool force;
        int status;
        std::string message;
    };
    // The first case fails the version check before the size check. Forcing it exposes the size
    // check instead. At 2 GiB the file fails to open, so status 2 comes before the version check.
    const Case cases[] = {
        {"too large and not newer", 31457280, "V100-20200101-000000", false, 3,
         "This fireware is newest version."},
        {"too large and not newer, forced", 31457280, "V100-20200101-000000", true, 4,
         "This fireware file size is out of limit(30MB)."},
        {"2 GiB and not newer", 2147483648ull, "V100-20200102-000000", false, 2, "Invaild fireware file."},
    };
    Attached();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delegate_.events.clear();
        std::string path = SparseImage(c.version, c.size);
        updater_->Upgrade(path, c.force);
        EXPECT_EQ(delegate_.events, std::vector<Event>({Finished(path, c.status, c.message)}));
        fs::remove(path);
    }
    EXPECT_TRUE(updater_->transferred.empty());
}

// ---- transfer and verification ------------------------------------------------------------------

TEST_F(FirewareImplTest, AGoodUpgradeReportsFiveThenSuccessAndTheNewVersion) {
    TestUpdater& updater = Attached();
    InstallOnTransfer();
    std::string path = Image(kNewer, 500);
    // Unforced: the version check passes only because kNewer sorts above the default device
    // version.
    updater.Upgrade(path, false);
    EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5), Finished(path, 0, "")}));
    ASSERT_EQ(updater.transferred.size(), 1u);
    EXPECT_EQ(updater.transferred[0]->path(), path);
    EXPECT_EQ(updater.transferred[0]->version(), kNewer);
    // A single Reopen is enough when the device comes back at once with the new version.
    EXPECT_EQ(updater.reopen_calls, 1);
    EXPECT_EQ(updater.fireware_version(), kNewer);
    EXPECT_TRUE(updater.attached());
}

TEST_F(FirewareImplTest, TheTransferReportsItsOwnFailure) {
    TestUpdater& updater = Attached();
    // The transfer reports on its own and returns false. Upgrade adds no finish of its own and
    // does not reopen.
    updater.transfer = [&](std::shared_ptr<FirewareFile> file) {
        updater.ReportProgress(8);
        updater.ReportFinished(file->path(), FirewareInterface::kSwitchModeFailed,
                               "Failed to switch to upgrade mode");
        return false;
    };
    std::string path = Image(kNewer);
    updater.Upgrade(path, false);
    EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5), Progress(8),
                                                    Finished(path, 5, "Failed to switch to upgrade mode")}));
    EXPECT_EQ(updater.reopen_calls, 0);
}

TEST_F(FirewareImplTest, AModelWithoutTransportHearsOnlyProgressFive) {
    DeviceTexts texts;
    texts.model_code = "rx50620";
    TestUpdater& updater = Attached(texts);
    ASSERT_EQ(updater.model_index(), 0u);
    // As the transports do: no transfer for model 0, and nothing reported.
    updater.transfer = [&](std::shared_ptr<FirewareFile>) { return updater.model_index() != 0; };
    std::string path = Image(kNewer);
    updater.Upgrade(path, false);
    EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5)}));
    // The busy flag was cleared all the same.
    delegate_.events.clear();
    // A second call gets progress 5 again instead of "already exists", so the busy flag was
    // cleared after the silent failure.
    updater.Upgrade(path, false);
    EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5)}));
}

TEST_F(FirewareImplTest, ADeviceBackWithTheOldVersionFailsTheCheck) {
    // No InstallOnTransfer here, so after Reopen the device still reports V200-20240601-120000.
    TestUpdater& updater = Attached();
    std::string path = Image(kNewer);
    updater.Upgrade(path, false);
    // Status 11 follows a successful re-attachment whose version differs from the file's.
    EXPECT_EQ(delegate_.events,
              std::vector<Event>({Progress(5), Finished(path, 11, "Check version failed.")}));
    EXPECT_EQ(updater.reopen_calls, 1);  // it came back at once; only the version was wrong
    EXPECT_EQ(updater.fireware_version(), "V200-20240601-120000");
}

TEST_F(FirewareImplTest, VerificationWaitsASecondAfterEachFailedAttempt) {
    // Platform time runs a thousand times faster than real time.
    platform::ScopedTimeScale fast(1e-3);
    struct Case {
        const char* name;
        // Twenty attempts is the most the tests expect before status 11.
        int back_at;  // the attempt at which the device is back; 0: never
        int attempts;
        int status;
    };
    const Case cases[] = {
        {"back at once", 1, 1, 0},
        {"back at the third attempt", 3, 3, 0},
        {"back at the twentieth attempt", 20, 20, 0},
        {"never back", 0, 20, 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sim::RemoveAllCameras();
        TestUpdater& updater = Attached();
        InstallOnTransfer();
        std::vector<platform::Clock::time_point> attempts;
        updater.reopen = [&](int call) {
            attempts.push_back(platform::Clock::now());
            // Each attempt's platform time is recorded. Attach runs only on the chosen attempt, so
            // every other attempt fails.
            return call == c.back_at && updater.Attach();
        };
        delegate_.events.clear();
        std::string path = Image(kNewer);
        updater.Upgrade(path, false);
        const auto end = platform::Clock::now();
        EXPECT_EQ(
            delegate_.events,
            std::vector<Event>({Progress(5), c.status == 0 ? Finished(path, 0, "")
                                                           : Finished(path, 11, "Check version failed.")}));
        ASSERT_EQ(attempts.size(), static_cast<std::size_t>(c.attempts));
        // Consecutive attempts must be at least one platform second apart.
        for (std::size_t i = 1; i < attempts.size(); ++i)
            EXPECT_GE(attempts[i] - attempts[i - 1], std::chrono::seconds(1)) << i;
        // A wait follows the twentieth failed attempt too.
        if (c.back_at == 0) {
            // Even after the last failed attempt, the failure is reported only after one more
            // wait.
            EXPECT_GE(end - attempts.back(), std::chrono::seconds(1));
        }
        updater_.reset();
    }
}

TEST_F(FirewareImplTest, NoWaitBeforeTheFirstAttemptNorAfterAGoodOne) {
    // Under virtual time only waits move platform time on: the upgrade's own work takes none,
    // however long a loaded machine makes it, while a misplaced one-second wait shows whole.
    platform::ScopedVirtualTime virtual_time;
    TestUpdater& updater = Attached();
    InstallOnTransfer();
    std::string path = Image(kNewer);
    const auto start = platform::Clock::now();
    updater.Upgrade(path, false);
    const auto took = platform::Clock::now() - start;
    EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5), Finished(path, 0, "")}));
    EXPECT_EQ(updater.reopen_calls, 1);
    // Less than one virtual second means there was no wait before the first attempt and none after
    // the successful one.
    EXPECT_LT(took, std::chrono::seconds(1));
}

TEST_F(FirewareImplTest, AnAttemptNeedsTheVersionReadToo) {
    platform::ScopedTimeScale fast(1e-3);
    TestUpdater& updater = Attached();
    InstallOnTransfer();
    // The first re-attachment succeeds but the version cannot be read yet.
    updater.reopen = [&](int call) {
        // Default rules make selector 8 readable again from the second call on. On the first call
        // its length query fails as if the device were gone.
        sim::Firmware::ControlRules rules;
        if (call == 1) rules.length_result = HRESULT_FROM_WIN32(ERROR_DEVICE_NOT_CONNECTED);
        camera_->firmware().SetControlRules(kDeviceProperties, 8, rules);
        // Attach returns true even when the version cannot be read. The second attempt therefore
        // shows that verification needs the version as well.
        return updater.Attach();
    };
    std::string path = Image(kNewer);
    updater.Upgrade(path, false);
    EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5), Finished(path, 0, "")}));
    EXPECT_EQ(updater.reopen_calls, 2);
}

// ---- one upgrade at a time ----------------------------------------------------------------------

TEST_F(FirewareImplTest, ASecondUpgradeDuringTheFirstIsRefused) {
    TestUpdater& updater = Attached();
    std::string first = Image(kNewer);
    std::string second = Image("V202-20240801-120000");
    // The nested Upgrade runs while the first is in its transfer. Its refusal, status 1, reaches
    // the host before the first upgrade's own finish.
    updater.transfer = [&](std::shared_ptr<FirewareFile> file) {
        updater.Upgrade(second, true);
        camera_->firmware().SetFirewareVersion(file->version());
        return true;
    };
    updater.Upgrade(first, false);
    EXPECT_EQ(delegate_.events,
              std::vector<Event>(
                  {Progress(5), Finished(second, 1, "Update already exists."), Finished(first, 0, "")}));
    ASSERT_EQ(updater.transferred.size(), 1u);

    // Once it has finished, the next one runs.
    delegate_.events.clear();
    // This replaces the script that started the nested upgrade, so the second upgrade now installs
    // normally.
    InstallOnTransfer();
    updater.Upgrade(second, false);
    EXPECT_EQ(delegate_.events, std::vector<Event>({Progress(5), Finished(second, 0, "")}));
}

TEST_F(FirewareImplTest, ASecondUpgradeFromAnotherThreadIsRefused) {
    TestUpdater& updater = Attached();
    std::promise<void> in_transfer, release;
    std::shared_future<void> released = release.get_future().share();
    // in_transfer tells the main thread the first upgrade is busy. released holds the transfer
    // open until the main thread has tried its own upgrade.
    updater.transfer = [&](std::shared_ptr<FirewareFile> file) {
        camera_->firmware().SetFirewareVersion(file->version());
        in_transfer.set_value();
        released.wait();
        return true;
    };
    std::string first = Image(kNewer);
    std::string second = Image("V202-20240801-120000");
    std::thread running([&] { updater.Upgrade(first, false); });
    in_transfer.get_future().wait();
    // Refused at once on this thread while the other thread is still blocked in the transfer.
    updater.Upgrade(second, true);
    EXPECT_EQ(delegate_.Events(),
              std::vector<Event>({Progress(5), Finished(second, 1, "Update already exists.")}));
    release.set_value();
    running.join();
    // The first upgrade's finish arrives only after the release.
    EXPECT_EQ(delegate_.Events(),
              std::vector<Event>(
                  {Progress(5), Finished(second, 1, "Update already exists."), Finished(first, 0, "")}));
    EXPECT_EQ(updater.transferred.size(), 1u);
}

// A host that starts another upgrade from inside every report of the first one.
class ReenteringDelegate : public RecordingDelegate {
  public:
    // Every progress report of the running upgrade starts another upgrade.
    void OnUpgradeProgressUpdated(int percent) override {
        RecordingDelegate::OnUpgradeProgressUpdated(percent);
        Reenter();
    }
    void OnUpgradeFinished(const std::string& path, FirewareInterface::UpgradeStatus status,
                           const std::string& message) override {
        RecordingDelegate::OnUpgradeFinished(path, status, message);
        // The refusal of other carries other's path. Skipping it keeps the refusal from starting
        // yet another upgrade, which would repeat without end.
        if (path != other) Reenter();
    }
    // Set after construction, since the updater takes the host in its constructor.
    FirewareInterface* updater = nullptr;
    std::string other;

  private:
    void Reenter() { updater->Upgrade(other, true); }
};

TEST_F(FirewareImplTest, TheBusyFlagHoldsUntilAfterTheLastReport) {
    // Every report of the first upgrade, the last one included, still belongs to it: an upgrade
    // started from there is refused, and a refusal leaves the running upgrade busy.
    AddCamera();
    ReenteringDelegate host;
    TestUpdater updater(endpoint_, &host);
    ASSERT_TRUE(updater.Attach());
    host.updater = &updater;
    host.other = Image("V300-20240801-120000");
    const Event refused = Finished(host.other, 1, "Update already exists.");

    std::string newer = Image(kNewer);
    std::string older = Image("V100-20200101-000000");
    std::string missing = (dir_ / "cam_V300-20240901-120000.img").string();
    struct Case {
        const char* name;
        std::string path;
        bool install;
        std::vector<Event> events;
    };
    // A refusal follows every report, including the last finish. The busy flag is therefore still
    // set while each report is delivered, and a refusal does not clear it.
    const Case cases[] = {
        {"invalid file", missing, false, {Finished(missing, 2, "Invaild fireware file."), refused}},
        {"newest", older, false, {Finished(older, 3, "This fireware is newest version."), refused}},
        {"check failed",
         newer,
         false,
         {Progress(5), refused, Finished(newer, 11, "Check version failed."), refused}},
        {"success", newer, true, {Progress(5), refused, Finished(newer, 0, ""), refused}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Captures the current case by reference and is replaced each iteration, so only the
        // "success" case installs the version.
        updater.transfer = [&](std::shared_ptr<FirewareFile> file) {
            if (c.install) camera_->firmware().SetFirewareVersion(file->version());
            return true;
        };
        host.events.clear();
        updater.Upgrade(c.path, false);
        EXPECT_EQ(host.events, c.events);
    }
    // Only "check failed" and "success" pass the file and version checks and reach the transfer.
    EXPECT_EQ(updater.transferred.size(), 2u);
}

TEST_F(FirewareImplTest, ANullDelegateHearsNothingAndBreaksNothing) {
    AddCamera();
    TestUpdater updater(endpoint_, nullptr);
    ASSERT_TRUE(updater.Attach());
    std::string path = Image(kNewer);
    bool nested_ran = false;
    updater.transfer = [&](std::shared_ptr<FirewareFile> file) {
        // The nested call is refused with no delegate to hear it, and the outer upgrade goes on.
        updater.Upgrade(path, true);  // refused, unheard
        nested_ran = true;
        camera_->firmware().SetFirewareVersion(file->version());
        return true;
    };
    updater.Upgrade(path, false);
    EXPECT_TRUE(nested_ran);
    EXPECT_EQ(updater.transferred.size(), 1u);
    // The version was re-read after the transfer, so the upgrade completed without a delegate.
    EXPECT_EQ(updater.fireware_version(), kNewer);
    // A missing file is refused, and with a null delegate the refusal must return without
    // reporting.
    updater.Upgrade((dir_ / "missing_V300-20240101-120000.img").string(), false);
}

}  // namespace
}  // namespace orvane
