// The storage updater end to end against the simulated cameras: both transports with their
// statuses and progress, the drive lookup, the disk paths, and COM's per-thread count.
#include "orvane/src/windows/storage_fireware.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvane/factory.h"
#include "orvane/io_registry.h"
#include "orvane/platform/sim/upgradable_camera.h"
#include "orvane/platform/sim/world.h"
#include "orvane/platform/win/clock.h"
#include "orvane/platform/win/com.h"
#include "orvane/platform/win/crt_file.h"
#include "orvane/platform/win/device_classes.h"

namespace orvane {
namespace {

namespace sim = platform::sim;
using Status = FirewareInterface::UpgradeStatus;

// End-to-end tests of the storage firmware updater against simulated cameras in sim::World. Each
// test plugs an UpgradableCamera and creates an updater on its USB endpoint through
// Factory::CreateFireware. It then writes an image file into a temporary folder and runs Upgrade,
// while a Recorder delegate collects every progress percentage and the finish report. Model 1
// upgrades through SCSI requests and model 2 through the camera's disk, and parameterised suites
// inject one fault each through the camera's config. Further tests cover drive-letter and
// disk-number lookup, path confinement on the simulated disk, per-thread COM initialisation
// counts, and changes to the file between its check and its copy.
constexpr char kOldVersion[] = "V100-20240101-000000";
// Written into the image headers by default. A successful upgrade makes the camera report it in
// place of kOldVersion, which the camera reports when plugged.
constexpr char kNewVersion[] = "V200-20250101-120000";

// Keeps every progress percentage in arrival order and every finish report; tests expect exactly
// one finish.
struct Recorder : FirewareInterface::Delegate {
    std::vector<int> progress;
    std::vector<std::tuple<std::string, Status, std::string>> finished;
    void OnUpgradeProgressUpdated(int percent) override { progress.push_back(percent); }
    void OnUpgradeFinished(const std::string& path, Status status, const std::string& message) override {
        finished.emplace_back(path, status, message);
    }
    ~Recorder() override = default;
};

// The 16-byte MD5 of data from OpenSSL's one-shot EVP_Digest, compared with the digest the camera
// received in its load block.
std::vector<uint8_t> Md5Of(const std::vector<uint8_t>& data) {
    std::vector<uint8_t> digest(16);
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_md5(), nullptr);
    return digest;
}

// An image of `size` bytes whose header carries `version` in bytes 8 to 39.
std::vector<uint8_t> Image(std::size_t size, const std::string& version = kNewVersion) {
    // The fill i*131+7 mod 256 makes each byte depend on its index (bytes 0 to 2 are 7, 138, 13),
    // so a shifted copy shows up. Bytes 8 to 39 are then cleared and take the version, cut at 32
    // bytes. size must be at least 40.
    std::vector<uint8_t> image(size);
    for (std::size_t i = 0; i < size; ++i) image[i] = static_cast<uint8_t>(i * 131 + 7);
    std::fill(image.begin() + 8, image.begin() + 40, 0);
    std::memcpy(image.data() + 8, version.data(), std::min<std::size_t>(version.size(), 32));
    return image;
}

// An image that carries its own upgrade header.
std::vector<uint8_t> MagicImage(std::size_t body_size) {
    // A zero-padded text header of 16384 bytes, the same size as the header the updater puts in
    // front of plain images, followed by a plain image of body_size bytes.
    std::vector<uint8_t> out(16384, 0);
    const std::string text = "#magic number " + std::string(kUpgradeMagic) + "\n#file name own\n";
    std::memcpy(out.data(), text.data(), text.size());
    std::vector<uint8_t> body = Image(body_size);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

class StorageFirewareTest : public ::testing::Test {
  protected:
    // Each test starts from an empty simulated world with no fixed volumes and a fresh temporary
    // folder made by mkdtemp.
    void SetUp() override {
        sim::World::Get().Reset();
        platform::RemoveFixedVolumes();
        char pattern[] = "/tmp/orvane-fw-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder_ = pattern;
    }
    // camera_ is dropped before the world is reset. Afterwards no storage handle may remain open,
    // so every handle the updater or a test opened must have been closed.
    void TearDown() override {
        camera_.reset();
        sim::World::Get().Reset();
        platform::RemoveFixedVolumes();
        std::filesystem::remove_all(folder_);
        EXPECT_EQ(platform::OpenStorageHandles(), 0);
    }

    // The default name embeds kNewVersion. The contents are written as given, and the stream
    // closes at the end of the statement.
    std::string WriteFile(const std::vector<uint8_t>& bytes, const std::string& name = "") {
        const std::string path =
            (folder_ / (name.empty() ? "camera_" + std::string(kNewVersion) + ".bin" : name)).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return path;
    }

    // Matches port, hub and vendor id (0x2B7E unless given) in the enumerated USB tree. With no
    // match it records a failure and returns a default endpoint, so the test goes on to its own
    // checks.
    UsbEndpoint EndpointAt(int port, int hub, uint16_t vid = 0x2B7E) {
        for (const UsbEndpoint& endpoint : IORegistry::EnumerateUsbDeviceTree())
            if (endpoint.port() == port && endpoint.hub() == hub && endpoint.vid() == vid) return endpoint;
        ADD_FAILURE() << "no endpoint at port " << port << " hub " << hub;
        return {};
    }

    // Plugs the camera in, makes an updater on its endpoint and upgrades it with `image`.
    std::shared_ptr<FirewareInterface> Upgrade(sim::UpgradableCameraConfig config,
                                               const std::vector<uint8_t>& image,
                                               const std::string& name = "") {
        camera_ = sim::UpgradableCamera::Plug(config);
        // Each failure returns null, which every caller turns into a failed ASSERT_TRUE.
        EXPECT_TRUE(camera_);
        if (!camera_) return nullptr;
        auto updater =
            Factory::CreateFireware(EndpointAt(config.port, config.hub), FirewareType::kCamera, &recorder_);
        EXPECT_TRUE(updater);
        if (!updater) return nullptr;
        // The camera is plugged reporting kOldVersion, and the updater reads that before any
        // upgrade.
        EXPECT_EQ(updater->fireware_version(), kOldVersion);
        path_ = WriteFile(image, name);
        // Upgrade has finished by the time it returns: the tests read recorder_ and the camera
        // right after, without waiting.
        updater->Upgrade(path_, false);
        return updater;
    }

    // Exactly one finish report, naming the file written by Upgrade, with the given status and
    // message.
    void ExpectFinished(Status status, const std::string& message) {
        ASSERT_EQ(recorder_.finished.size(), 1u);
        EXPECT_EQ(std::get<0>(recorder_.finished[0]), path_);
        EXPECT_EQ(std::get<1>(recorder_.finished[0]), status);
        EXPECT_EQ(std::get<2>(recorder_.finished[0]), message);
    }

    // Flattens the camera's SCSI log: INQUIRY (opcode 0x12) appears as 0x12, and every vendor
    // request appears as its subcommand.
    std::vector<int> ScsiSubcommands() const {
        std::vector<int> out;
        for (const auto& r : camera_->scsi_requests()) out.push_back(r.opcode == 0x12 ? 0x12 : r.subcommand);
        return out;
    }

    // The transports' pauses and polls take no real time, and the poll's limit counts only the
    // platform time that they wait, however long the process is held up.
    platform::ScopedVirtualTime virtual_time_;
    std::filesystem::path folder_;
    std::string path_;
    Recorder recorder_;
    std::shared_ptr<sim::UpgradableCamera> camera_;
};

// Describes a disk by drive letter, disk number and bus type, for camera disks and fixed disks
// alike.
sim::DiskConfig DiskAt(char letter, DWORD number, STORAGE_BUS_TYPE bus) {
    sim::DiskConfig config;
    config.letter = letter;
    config.disk_number = number;
    config.bus_type = bus;
    return config;
}

// Model 1 takes the SCSI transport and model 2 the disk transport; both sit at port 3 of hub 2.
sim::UpgradableCameraConfig Model(int model) {
    sim::UpgradableCameraConfig config;
    config.model = model;
    config.port = 3;
    config.hub = 2;
    return config;
}

// ---- SCSI transport ----

TEST_F(StorageFirewareTest, ScsiUpgradeOfAMillionBytePayload) {
    // With the 16384-byte upgrade header in front, this image makes a payload of exactly 1,000,000
    // bytes.
    const std::vector<uint8_t> image = Image(1000000 - 16384);
    auto updater = Upgrade(Model(1), image);
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");

    // 31 chunks: 30 of 32768 bytes and one of 16960.
    std::vector<int> expected = {5, 8, 10, 15};
    // After each full chunk, progress is 15 + sent*75/1,000,000. The first chunk gives 15 +
    // 2,457,600/1,000,000 = 17, and the thirtieth (983,040 bytes) gives 15 + 73 = 88; the last
    // chunk of 16,960 bytes reports 90.
    for (uint32_t sent = 32768; sent < 1000000; sent += 32768) expected.push_back(15 + sent * 75u / 1000000u);
    expected.push_back(90);
    expected.insert(expected.end(), {91, 99});
    EXPECT_EQ(recorder_.progress, expected);
    EXPECT_EQ(recorder_.progress[4], 17);

    // The payload starts with the header text the updater writes, zero-padded to 16384 bytes,
    // followed by the unchanged image.
    const std::vector<uint8_t> payload = camera_->payload();
    ASSERT_EQ(payload.size(), 1000000u);
    const std::string header =
        "#magic number " + std::string(kUpgradeMagic) + "\n#file name Q5-xxxxx-ZB2K7\n";
    EXPECT_EQ(std::string(payload.begin(), payload.begin() + header.size()), header);
    EXPECT_TRUE(std::all_of(payload.begin() + header.size(), payload.begin() + 16384,
                            [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(image.begin(), image.end(), payload.begin() + 16384));

    // The load block is 24 bytes: 8 bytes that include the payload size, then the payload's
    // 16-byte MD5.
    const std::vector<uint8_t> load = camera_->load_block();
    const std::vector<uint8_t> announced = {0xFF, 0xFF, 0xFF, 0xFF, 0x40, 0x42, 0x0F, 0x00};  // 1,000,000
    EXPECT_EQ(std::vector<uint8_t>(load.begin(), load.begin() + 8), announced);
    EXPECT_EQ(std::vector<uint8_t>(load.begin() + 8, load.end()), Md5Of(payload));

    // The new version is checked on both the camera and the updater, and the camera is back in
    // camera mode.
    EXPECT_EQ(camera_->version(), kNewVersion);
    EXPECT_EQ(updater->fireware_version(), kNewVersion);
    EXPECT_EQ(camera_->mode(), sim::UpgradableCamera::Mode::kCamera);
}

TEST_F(StorageFirewareTest, ScsiRequestsCarryTheirLayoutAndTimeOuts) {
    // 65,536 - 16,384 bytes of image make a 65,536-byte payload of two full 32,768-byte chunks.
    auto updater = Upgrade(Model(1), Image(2 * 32768 - 16384));  // a payload of exactly two chunks
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
    const auto requests = camera_->scsi_requests();
    ASSERT_EQ(requests.size(), 5u);
    // INQUIRY, Load, a chunk, the last chunk, one status read; no empty chunk after the last.
    EXPECT_EQ(ScsiSubcommands(), (std::vector<int>{0x12, 5, 1, 4, 2}));
    // INQUIRY reads 36 bytes, Load sends the 24-byte load block, each chunk sends 32,768 bytes,
    // and the status read takes 4 bytes. The expected time-outs are 2, 10, 60, 60 and 10.
    const uint32_t lengths[] = {36, 24, 32768, 32768, 4};
    const uint32_t timeouts[] = {2, 10, 60, 60, 10};
    const bool data_in[] = {true, false, false, false, true};
    // INQUIRY names target 1, the vendor commands target 0; path and LUN are 0 throughout.
    const int target_ids[] = {1, 0, 0, 0, 0};
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(requests[i].length, lengths[i]) << i;
        EXPECT_EQ(requests[i].timeout, timeouts[i]) << i;
        EXPECT_EQ(requests[i].data_in, data_in[i]) << i;
        EXPECT_EQ(requests[i].target_id, target_ids[i]) << i;
        EXPECT_EQ(requests[i].path_id, 0) << i;
        EXPECT_EQ(requests[i].lun, 0) << i;
    }
    // The only step inside the transfer is 15 + 32,768*75/65,536 = 15 + 37 = 52. The second chunk
    // is the last and reports 90.
    EXPECT_EQ(recorder_.progress, (std::vector<int>{5, 8, 10, 15, 52, 90, 91, 99}));
}

TEST_F(StorageFirewareTest, ScsiProgressOfTheLargestImageStaysBetweenSixteenAndNinety) {
    // 31,457,279 bytes, the largest file accepted, behind the 16384-byte header: 31,473,663 bytes
    // in 961 chunks. Late in the transfer sent x 75 passes 2^31, which the unsigned arithmetic
    // takes in its stride.
    const uint64_t length = 31457279 + 16384;
    // The image's header with its version, then zeros (a sparse file); the camera keeps the
    // payload's size and digest, not a copy of it.
    sim::UpgradableCameraConfig config = Model(1);
    config.keeps_payload = false;
    camera_ = sim::UpgradableCamera::Plug(config);
    ASSERT_TRUE(camera_);
    auto updater = Factory::CreateFireware(EndpointAt(3, 2), FirewareType::kCamera, &recorder_);
    ASSERT_TRUE(updater);
    // A 96-byte image holds the version header; resize_file then extends the file with zeros to
    // 31,457,279 bytes.
    path_ = WriteFile(Image(96));
    std::filesystem::resize_file(path_, 31457279);
    updater->Upgrade(path_, false);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
    EXPECT_EQ(camera_->version(), kNewVersion);
    std::vector<int> expected = {5, 8, 10, 15};
    // Repeats the progress arithmetic in 64 bits. sent is capped at length for the last chunk, and
    // steps whose sent*75/length is still 0 add no entry; the first chunk gives
    // 2,457,600/31,473,663 = 0.
    for (uint64_t sent = 32768;; sent += 32768) {
        sent = std::min(sent, length);
        if (sent * 75 / length != 0) expected.push_back(static_cast<int>(15 + sent * 75 / length));
        if (sent == length) break;
    }
    expected.insert(expected.end(), {91, 99});
    EXPECT_EQ(recorder_.progress, expected);
    // Chunk 874: 874 x 32768 = 28,639,232 bytes sent; x 75 = 2,147,942,400; / 31,473,663 = 68.
    const auto at = std::find(recorder_.progress.begin(), recorder_.progress.end(), 83);
    EXPECT_NE(at, recorder_.progress.end());
    // Between the four opening steps and the closing 91 and 99, every percentage lies between 16
    // and 90.
    EXPECT_TRUE(std::all_of(recorder_.progress.begin() + 4, recorder_.progress.end() - 2,
                            [](int p) { return p >= 16 && p <= 90; }));
    // The camera saw the whole 31,473,663-byte payload.
    EXPECT_EQ(camera_->payload_size(), length);
}

TEST_F(StorageFirewareTest, ScsiSendsAMagicImageUnchanged) {
    // A 98,304-byte file, sent unchanged as three 32,768-byte chunks with no header added.
    const std::vector<uint8_t> image = MagicImage(3 * 32768 - 16384);  // the file is three chunks
    auto updater = Upgrade(Model(1), image);
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
    EXPECT_EQ(camera_->payload(), image);
    const std::vector<uint8_t> load = camera_->load_block();
    // Bytes 4 to 7 of the load block hold the payload size, least significant byte first.
    EXPECT_EQ(load[4] | load[5] << 8 | load[6] << 16 | load[7] << 24, static_cast<int>(image.size()));
    EXPECT_EQ(std::vector<uint8_t>(load.begin() + 8, load.end()), Md5Of(image));
    EXPECT_EQ(ScsiSubcommands(), (std::vector<int>{0x12, 5, 1, 1, 4, 2}));
    // The steps are 15 + 32,768*75/98,304 = 40 and 15 + 65,536*75/98,304 = 65, then 90 for the
    // last chunk.
    EXPECT_EQ(recorder_.progress, (std::vector<int>{5, 8, 10, 15, 40, 65, 90, 91, 99}));
}

TEST_F(StorageFirewareTest, ScsiSmallPayloadIsOneLastChunk) {
    // 16,484 bytes in all, under one chunk, so no subcommand 1 is sent, only a single last chunk.
    auto updater = Upgrade(Model(1), MagicImage(100));
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
    EXPECT_EQ(ScsiSubcommands(), (std::vector<int>{0x12, 5, 4, 2}));
}

// apply alters the camera's config to inject one fault. progress and requests are the complete
// expected lists; an empty requests skips the request check.
struct ScsiFault {
    const char* name;
    void (*apply)(sim::UpgradableCameraConfig&);
    Status status;
    const char* message;
    std::vector<int> progress;
    std::vector<int> requests;  // what the target saw
    // The version the camera reports afterwards; only NeverComesBack installs the new one.
    const char* version_after = kOldVersion;
};

class ScsiFaults : public StorageFirewareTest, public ::testing::WithParamInterface<ScsiFault> {};

// MagicImage(1000) makes a 17,384-byte payload, a single last chunk, so retried sends show up as
// repeated subcommand 4.
TEST_P(ScsiFaults, ReportOnceAndKeepTheOldFirmware) {
    sim::UpgradableCameraConfig config = Model(1);
    GetParam().apply(config);
    auto updater = Upgrade(config, MagicImage(1000));
    ASSERT_TRUE(updater);
    ExpectFinished(GetParam().status, GetParam().message);
    EXPECT_EQ(recorder_.progress, GetParam().progress);
    if (!GetParam().requests.empty()) {
        EXPECT_EQ(ScsiSubcommands(), GetParam().requests);
    }
    EXPECT_EQ(camera_->version(), GetParam().version_after);
}

// Appends times copies of value and then tail to head. For example, Repeat({0x12, 5}, 4, 10) is
// 0x12, 5 followed by ten 4s.
std::vector<int> Repeat(std::vector<int> head, int value, int times, std::vector<int> tail = {}) {
    head.insert(head.end(), times, value);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The expected request lists show each retry count. A wrong vendor code gets ten INQUIRYs, and a
// failing last chunk ten sends. A camera that never confirms gets five status reads, and failing
// status reads are tried twenty times.
INSTANTIATE_TEST_SUITE_P(All, ScsiFaults,
                         ::testing::Values(ScsiFault{"WrongVendorCode",
                                                     [](auto& c) { c.vendor_code = "ZZ"; },
                                                     FirewareInterface::kScsiDeviceNotFound,
                                                     "The Scsi device cannot be found.",
                                                     {5, 8},
                                                     Repeat({}, 0x12, 10)},
                                           ScsiFault{"ModeSwitchRefused",
                                                     [](auto& c) { c.mode_switch_refused = true; },
                                                     FirewareInterface::kSwitchModeFailed,
                                                     "Failed to switch to upgrade mode",
                                                     {5},
                                                     {}},
                                           ScsiFault{"DiskWithoutDriveLetter",
                                                     [](auto& c) { c.disk.letter = 0; },
                                                     FirewareInterface::kScsiDeviceNotFound,
                                                     "The Scsi device cannot be found.",
                                                     {5, 8},
                                                     {}},
                                           ScsiFault{"LoadRefused",
                                                     [](auto& c) { c.load_fails = true; },
                                                     FirewareInterface::kScsiLoadFailed,
                                                     "scsi->Load failed.",
                                                     {5, 8, 10},
                                                     {0x12, 5}},
                                           ScsiFault{"ChunkFailsTenTimes",
                                                     [](auto& c) {
                                                         // failing_chunk counts from 0, and chunk 0 is the
                                                         // only chunk of this payload.
                                                         c.failing_chunk = 0;
                                                         c.chunk_failures = 10;
                                                     },
                                                     FirewareInterface::kWriteDataFailed,
                                                     "WriteUpgradeData failed.",
                                                     {5, 8, 10, 15},
                                                     Repeat({0x12, 5}, 4, 10)},
                                           ScsiFault{"StatusNeverConfirms",
                                                     [](auto& c) { c.never_confirms = true; },
                                                     FirewareInterface::kCheckResultFailed,
                                                     "CheckUpgradeResult failed.",
                                                     {5, 8, 10, 15, 90, 91},
                                                     Repeat({0x12, 5, 4}, 2, 5)},
                                           ScsiFault{"StatusReadsFail",
                                                     [](auto& c) { c.status_reads_fail = true; },
                                                     FirewareInterface::kCheckResultFailed,
                                                     "CheckUpgradeResult failed.",
                                                     {5, 8, 10, 15, 90, 91},
                                                     Repeat({0x12, 5, 4}, 2, 20)},
                                           ScsiFault{"NeverComesBack",
                                                     [](auto& c) { c.away_after_install = true; },
                                                     FirewareInterface::kCheckVersionFailed,
                                                     "Check version failed.",
                                                     {5, 8, 10, 15, 90, 91, 99},
                                                     {},
                                                     kNewVersion}),
                         [](const auto& info) { return std::string(info.param.name); });

// A 56,384-byte payload has two chunks. The second, and last, fails nine times and goes through on
// the tenth send, after which one status read confirms.
TEST_F(StorageFirewareTest, ScsiChunkRetriedNineTimesStillGoesThrough) {
    sim::UpgradableCameraConfig config = Model(1);
    config.failing_chunk = 1;
    config.chunk_failures = 9;
    auto updater = Upgrade(config, MagicImage(40000));
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
    EXPECT_EQ(ScsiSubcommands(), Repeat({0x12, 5, 1}, 4, 10, {2}));
}

TEST_F(StorageFirewareTest, ScsiHeaderWithAnotherMagicIsNotTaken) {
    std::vector<uint8_t> image = MagicImage(1000);
    image[14] ^= 0x20;  // first character of the magic
    auto updater = Upgrade(Model(1), image);
    ASSERT_TRUE(updater);
    // Such a file is not treated as carrying its own header; the upgrade ends in a failed result
    // check.
    ExpectFinished(FirewareInterface::kCheckResultFailed, "CheckUpgradeResult failed.");
}

// ---- disk transport ----

TEST_F(StorageFirewareTest, DiskUpgradeReportsTheCamerasProgress) {
    // On model 2, the steps after 8 follow the camera's own reports, 25 to 100 in steps of 25,
    // with one switch into disk mode and one trigger.
    const std::vector<uint8_t> image = Image(5000);
    auto updater = Upgrade(Model(2), image);
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
    EXPECT_EQ(recorder_.progress, (std::vector<int>{5, 8, 25, 50, 75, 100}));
    EXPECT_EQ(camera_->mode_switches(), 1);
    EXPECT_EQ(camera_->triggers(), 1);
    EXPECT_EQ(camera_->version(), kNewVersion);
    EXPECT_EQ(updater->fireware_version(), kNewVersion);
}

// version is written into the image header; every case ends with the camera still on kOldVersion.
struct DiskFault {
    const char* name;
    void (*apply)(sim::UpgradableCameraConfig&);
    Status status;
    const char* message;
    std::vector<int> progress;
    const char* version = kNewVersion;  // of the image's header
};

class DiskFaults : public StorageFirewareTest, public ::testing::WithParamInterface<DiskFault> {};

TEST_P(DiskFaults, ReportOnceAndKeepTheOldFirmware) {
    sim::UpgradableCameraConfig config = Model(2);
    GetParam().apply(config);
    auto updater = Upgrade(config, Image(5000, GetParam().version));
    ASSERT_TRUE(updater);
    ExpectFinished(GetParam().status, GetParam().message);
    EXPECT_EQ(recorder_.progress, GetParam().progress);
    EXPECT_EQ(camera_->version(), kOldVersion);
}

// Messages are matched character for character, including the drive path in MarkerMissing. In
// NeverEnds the camera stays at 0, so 600 zero reports follow 5 and 8 before the poll fails.
INSTANTIATE_TEST_SUITE_P(All, DiskFaults,
                         ::testing::Values(DiskFault{"ModeSwitchRefused",
                                                     [](auto& c) { c.mode_switch_refused = true; },
                                                     FirewareInterface::kSwitchModeFailed,
                                                     "Failed to switch to upgrade mode",
                                                     {5}},
                                           DiskFault{"DiskWithoutDriveLetter",
                                                     [](auto& c) { c.disk.letter = 0; },
                                                     FirewareInterface::kStorageDriveNotFound,
                                                     "GetStorageDrive ailed.",
                                                     {5, 8}},
                                           DiskFault{"MarkerMissing",
                                                     [](auto& c) { c.marker_missing = true; },
                                                     FirewareInterface::kUpgradeDiskMissing,
                                                     "\\\\.\\E:\\ Not exist",
                                                     {5, 8}},
                                           DiskFault{"OldImageCannotBeRemoved",
                                                     [](auto& c) { c.stale_image_folder = true; },
                                                     FirewareInterface::kRemoveOldImageFailed,
                                                     "Remove upgradeFile(exists) failed",
                                                     {5, 8}},
                                           DiskFault{"EveryEjectionFails",
                                                     [](auto& c) { c.disk.eject_fails = true; },
                                                     FirewareInterface::kTriggerFailed,
                                                     "TriggerUpgrade failed",
                                                     {5, 8}},
                                           DiskFault{"CopyFails",
                                                     [](auto& c) { c.disk.free_bytes = 100; },
                                                     FirewareInterface::kCopyImageFailed,
                                                     "UpgradeFile copy failed",
                                                     {5, 8}},
                                           DiskFault{"NeverComesBackAfterEjection",
                                                     [](auto& c) { c.away_after_eject = true; },
                                                     FirewareInterface::kTriggerFailed,
                                                     "TriggerUpgrade failed",
                                                     {5, 8}},
                                           DiskFault{"StateSix",
                                                     [](auto& c) { c.install_fails = true; },
                                                     FirewareInterface::kDeviceReportedFailure,
                                                     "Upgrade failed",
                                                     {5, 8, 25, 50}},
                                           DiskFault{"ImageWithoutVersion",
                                                     [](auto&) {},
                                                     FirewareInterface::kDeviceReportedFailure,
                                                     "Upgrade failed",
                                                     {5, 8, 25, 50, 75, 100},
                                                     "no version here"},
                                           DiskFault{"ProgressHundredWithoutEnd",
                                                     [](auto& c) { c.progress_stalls = true; },
                                                     FirewareInterface::kQueryProgressFailed,
                                                     "QueryUpgradeProcess failed",
                                                     {5, 8, 25, 50, 75, 100}},
                                           // A poll a second until the ten-minute limit.
                                           DiskFault{"NeverEnds",
                                                     [](auto& c) {
                                                         // The camera's progress never advances, so every
                                                         // poll reports 0.
                                                         c.progress_stalls = true;
                                                         c.progress_step = 0;
                                                     },
                                                     FirewareInterface::kQueryProgressFailed,
                                                     "QueryUpgradeProcess failed", Repeat({5, 8}, 0, 600)}),
                         [](const auto& info) { return std::string(info.param.name); });

// Each pass uses a fresh recorder and no camera. One or two failed ejections still succeed; three
// fail the trigger.
TEST_F(StorageFirewareTest, DiskEjectionIsTriedThreeTimes) {
    // The camera comes back (and takes the trigger) only after an ejection went through.
    struct Case {
        int failing;
        bool succeeds;
    };
    const Case cases[] = {{1, true}, {2, true}, {3, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        recorder_ = Recorder();
        // The previous camera is dropped before Upgrade plugs the next one.
        camera_.reset();
        sim::UpgradableCameraConfig config = Model(2);
        config.disk.failing_ejections = c.failing;
        auto updater = Upgrade(config, Image(5000));
        ASSERT_TRUE(updater);
        if (c.succeeds) {
            ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
            EXPECT_EQ(camera_->version(), kNewVersion);
        } else {
            ExpectFinished(FirewareInterface::kTriggerFailed, "TriggerUpgrade failed");
            EXPECT_EQ(camera_->version(), kOldVersion);
        }
    }
}

TEST_F(StorageFirewareTest, DiskOldImageIsReplacedByTheNewOne) {
    sim::UpgradableCameraConfig config = Model(2);
    config.stale_image = true;
    auto updater = Upgrade(config, Image(5000));
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
    EXPECT_EQ(camera_->version(), kNewVersion);  // installed from the copy, not the old file
}

TEST_F(StorageFirewareTest, DiskNeverComingBackAfterInstallFailsTheVersionCheck) {
    sim::UpgradableCameraConfig config = Model(2);
    config.away_after_install = true;
    auto updater = Upgrade(config, Image(5000));
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kCheckVersionFailed, "Check version failed.");
}

TEST_F(StorageFirewareTest, DriveFoundOnlyInTheSecondPassIsUsedInLowerCase) {
    sim::UpgradableCameraConfig config = Model(2);
    // One failed volume open makes the upper-case search miss the disk, so the lower-case search
    // finds it.
    config.disk.failing_volume_opens = 1;  // the upper-case pass misses it
    auto updater = Upgrade(config, Image(5000));
    ASSERT_TRUE(updater);
    ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");

    // With the marker missing, the failure message names the drive as e:, which shows that the
    // lower-case letter was used.
    config.marker_missing = true;
    recorder_ = Recorder();
    camera_.reset();
    auto again = Upgrade(config, Image(5000));
    ASSERT_TRUE(again);
    ExpectFinished(FirewareInterface::kUpgradeDiskMissing, "\\\\.\\e:\\ Not exist");
}

// ---- drive lookup ----

TEST_F(StorageFirewareTest, DriveLookupPassesOverOtherDisksAtTheSamePlace) {
    // Drive C is a SATA fixed disk, on no USB bus.
    platform::sim::AddFixedDisk(DiskAt('C', 0, BusTypeSata));
    // A device at the same port and hub whose disk has no drive letter comes first.
    sim::PeripheralConfig other;
    other.port = 3;
    other.hub = 2;
    other.vid = 0x1111;
    sim::DiskConfig no_letter;
    no_letter.letter = 0;
    no_letter.disk_number = 5;
    other.functions = {sim::UsbDiskFunction(no_letter)};
    ASSERT_TRUE(sim::World::Get().Plug(other));
    sim::PeripheralConfig disk;
    disk.port = 3;
    disk.hub = 2;
    disk.vid = 0x2222;
    disk.serial = L"SECOND0001";  // a disk's instance id is made from the serial
    disk.functions = {sim::UsbDiskFunction(DiskAt('G', 4, BusTypeUsb))};
    ASSERT_TRUE(sim::World::Get().Plug(disk));

    std::string letter;
    // Port 3, hub 2 gives G, because the letterless disk at the same place is passed over. Hub 1
    // has nothing, and the output stays empty.
    EXPECT_TRUE(GetStorageDrive(3, 2, &letter));
    EXPECT_EQ(letter, "G");
    letter.clear();
    EXPECT_FALSE(GetStorageDrive(3, 1, &letter));
    EXPECT_EQ(letter, "");
    // Disk numbers are found for either case of the letter. C (SATA) and Q (no such drive) give
    // -1.
    EXPECT_EQ(GetDiskNumber('G'), 4);
    EXPECT_EQ(GetDiskNumber('g'), 4);
    EXPECT_EQ(GetDiskNumber('C'), -1);  // not on a USB bus
    EXPECT_EQ(GetDiskNumber('Q'), -1);
}

TEST_F(StorageFirewareTest, ReopenTakesTheFirstCameraAtThePortThatAttaches) {
    camera_ = sim::UpgradableCamera::Plug(Model(2));
    ASSERT_TRUE(camera_);
    // Made directly rather than through the factory, then attached with Init.
    auto updater = std::make_shared<StorageFireware>(FirewareType::kCamera, EndpointAt(3, 2), &recorder_);
    ASSERT_TRUE(updater->Init(EndpointAt(3, 2)));
    // A camera without extension units, at the same place, listed first after a replug.
    camera_.reset();
    sim::CameraConfig bare;
    bare.has_topology = false;
    sim::PeripheralConfig first = sim::UsbCamera(bare, 3, 2);
    first.vid = 0x1111;
    ASSERT_TRUE(sim::World::Get().Plug(first));
    camera_ = sim::UpgradableCamera::Plug(Model(2));
    // The bare camera at the same port and hub is listed first, yet Reopen attaches to the
    // upgradable camera of vendor 0x2B7E.
    EXPECT_TRUE(updater->Reopen());
    EXPECT_TRUE(updater->attached());
    EXPECT_EQ(updater->vid(), 0x2B7E);

    // Nothing at the place: false, and the attachment stays.
    sim::World::Get().Reset();
    camera_.reset();
    // With nothing plugged, Reopen fails, but the updater keeps its previous attachment.
    EXPECT_FALSE(updater->Reopen());
    EXPECT_TRUE(updater->attached());
}

TEST_F(StorageFirewareTest, ReopenLooksOnlyAtItsOwnPortAndHub) {
    camera_ = sim::UpgradableCamera::Plug(Model(2));  // port 3, hub 2
    ASSERT_TRUE(camera_);
    auto updater = std::make_shared<StorageFireware>(FirewareType::kCamera, EndpointAt(3, 2), &recorder_);
    ASSERT_TRUE(updater->Init(EndpointAt(3, 2)));
    camera_.reset();
    // Cameras that would attach, one at the same port of another hub, one at another port of
    // the same hub.
    const struct {
        int port, hub;
        uint16_t vid;
    } elsewhere[] = {{3, 1, 0x1111}, {4, 2, 0x3333}};
    for (const auto& e : elsewhere) {
        sim::PeripheralConfig camera = sim::UsbCamera(sim::CameraConfig{}, e.port, e.hub);
        camera.vid = e.vid;
        ASSERT_TRUE(sim::World::Get().Plug(camera));
    }
    // Neither the camera at port 3 of hub 1 nor the one at port 4 of hub 2 is taken. vid, port and
    // hub stay those of the first attachment.
    EXPECT_FALSE(updater->Reopen());
    EXPECT_EQ(updater->vid(), 0x2B7E);
    EXPECT_EQ(updater->port(), 3);
    EXPECT_EQ(updater->hub(), 2);

    // Back at its place, listed after the others: that one is taken.
    camera_ = sim::UpgradableCamera::Plug(Model(2));
    ASSERT_TRUE(camera_);
    // Listed after the other two, the camera at port 3 of hub 2 is taken, and the updater reads
    // its old version.
    EXPECT_TRUE(updater->Reopen());
    EXPECT_EQ(updater->vid(), 0x2B7E);
    EXPECT_EQ(updater->port(), 3);
    EXPECT_EQ(updater->hub(), 2);
    EXPECT_EQ(updater->fireware_version(), kOldVersion);
}

TEST_F(StorageFirewareTest, EndpointWithoutTheFunctionGivesNoUpdater) {
    sim::PeripheralConfig disk;
    disk.vid = 0x2B7E;
    // A 0x2B7E device with only a disk function, at the default port 1 of hub 1, gets no updater
    // from the factory.
    disk.functions = {sim::UsbDiskFunction({})};
    ASSERT_TRUE(sim::World::Get().Plug(disk));
    EXPECT_FALSE(Factory::CreateFireware(EndpointAt(1, 1), FirewareType::kCamera, &recorder_));
}

TEST_F(StorageFirewareTest, ModelWithoutTransportHearsNothing) {
    sim::UpgradableCameraConfig config = Model(2);
    // An unknown model code gives model_index 0. Upgrade then reports 5 and nothing more, never
    // switches mode and never finishes.
    config.model_code = "RX50620 ";
    auto updater = Upgrade(config, Image(5000));
    ASSERT_TRUE(updater);
    EXPECT_EQ(updater->model_index(), 0u);
    EXPECT_TRUE(recorder_.finished.empty());
    EXPECT_EQ(recorder_.progress, std::vector<int>{5});
    EXPECT_EQ(camera_->mode_switches(), 0);
}

TEST_F(StorageFirewareTest, OnlyADriveOnAUsbBusHasADiskNumber) {
    // Fixed disks answer their requests like any disk; only the bus type sets them apart.
    struct Case {
        char letter;
        DWORD number;
        STORAGE_BUS_TYPE bus;
        int32_t expected;
    };
    const Case cases[] = {
        {'C', 0, BusTypeSata, -1}, {'D', 3, BusTypeScsi, -1},    {'F', 6, BusTypeNvme, -1},
        {'I', 2, BusTypeAta, -1},  {'J', 8, BusTypeUnknown, -1}, {'K', 9, BusTypeUsb, 9},
    };
    // Every disk is added before any lookup; only K, on a USB bus, gives its number, 9.
    for (const Case& c : cases) platform::sim::AddFixedDisk(DiskAt(c.letter, c.number, c.bus));
    for (const Case& c : cases) EXPECT_EQ(GetDiskNumber(c.letter), c.expected) << c.letter;
}

TEST_F(StorageFirewareTest, ADriveNotOnAUsbBusNeverMatchesEvenWithTheSameNumber) {
    // Drive C, tried before G, carries the camera disk's number on a SATA bus.
    platform::sim::AddFixedDisk(DiskAt('C', 4, BusTypeSata));
    sim::PeripheralConfig disk;
    disk.port = 3;
    disk.hub = 2;
    disk.functions = {sim::UsbDiskFunction(DiskAt('G', 4, BusTypeUsb))};
    ASSERT_TRUE(sim::World::Get().Plug(disk));
    std::string letter;
    // C is tried first and shares disk number 4, but only G, on USB, matches.
    EXPECT_TRUE(GetStorageDrive(3, 2, &letter));
    EXPECT_EQ(letter, "G");
}

// ---- the disk's paths ----

TEST_F(StorageFirewareTest, DiskPathsStayOnTheirDrive) {
    // Drive H maps to a folder of the simulation. The checks below try to leave that folder
    // through .., a symlink and a dangling link.
    auto disk = platform::sim::AddFixedDisk(DiskAt('H', 9, BusTypeUsb));
    const std::filesystem::path outside = folder_ / "outside.txt";
    std::ofstream(outside) << "keep";
    std::filesystem::create_symlink(outside, disk->folder() / "link");
    std::filesystem::create_symlink(folder_ / "dangling", disk->folder() / "dangling");
    std::error_code error;
    // A .. that climbs above the drive's root is refused and sets error.
    EXPECT_FALSE(platform::FileExists(L"\\\\.\\H:\\..\\outside.txt", error));
    EXPECT_TRUE(error);
    // A symlink on the drive is not removed.
    EXPECT_FALSE(platform::RemoveFile(L"\\\\.\\H:\\link", error));
    // Copies four bytes of outside.txt to the given drive path, opening the file afresh for each
    // call.
    const auto copy = [&](const wchar_t* to) {
        const std::unique_ptr<FILE, int (*)(FILE*)> in(std::fopen(outside.c_str(), "rb"), &std::fclose);
        return platform::CopyStreamNoOverwrite(in.get(), 4, to, error);
    };
    // sub\..\..\x climbs one level above the root and is refused.
    EXPECT_FALSE(copy(L"\\\\.\\H:\\sub\\..\\..\\x"));
    FILE* file = nullptr;
    // Opening a dangling link for writing fails and creates nothing at its target in the temporary
    // folder.
    EXPECT_NE(platform::_wfopen_s(&file, L"\\\\.\\h:\\dangling", L"w"), 0);
    EXPECT_FALSE(std::filesystem::exists(folder_ / "dangling"));
    EXPECT_TRUE(std::filesystem::exists(outside));

    // A copy never overwrites, and a removal takes only files.
    EXPECT_TRUE(copy(L"\\\\.\\h:\\copy")) << error.message();
    std::ofstream(disk->folder() / "copy") << "changed";
    // A second copy onto the existing file fails with ERROR_FILE_EXISTS and leaves its contents as
    // they were.
    EXPECT_FALSE(copy(L"\\\\.\\H:\\copy"));
    EXPECT_EQ(error.value(), static_cast<int>(ERROR_FILE_EXISTS));
    std::ifstream in(disk->folder() / "copy");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "changed");
    // A directory counts as existing but is not removed as a file, and drive K does not exist
    // here.
    std::filesystem::create_directory(disk->folder() / "dir");
    EXPECT_TRUE(platform::FileExists(L"\\\\.\\H:\\dir", error));
    EXPECT_FALSE(platform::RemoveFile(L"\\\\.\\H:\\dir", error));
    EXPECT_FALSE(platform::FileExists(L"\\\\.\\K:\\copy", error));  // no such drive
}

// ---- COM per thread ----

// Made on one thread, upgraded (re-attaching twice) on another, destroyed on either: each
// thread's count ends where it began.
TEST_F(StorageFirewareTest, ComCountsStayBalancedAcrossThreads) {
    camera_ = sim::UpgradableCamera::Plug(Model(2));
    ASSERT_TRUE(camera_);
    path_ = WriteFile(Image(5000));
    for (bool destroy_on_worker : {false, true}) {
        SCOPED_TRACE(destroy_on_worker ? "destroyed on the worker" : "destroyed where it was made");
        recorder_ = Recorder();
        // This thread's COM initialisation count before the updater is made.
        const int before = platform::CurrentApartment().init_count;
        auto updater = Factory::CreateFireware(EndpointAt(3, 2), FirewareType::kCamera, &recorder_);
        ASSERT_TRUE(updater);
        int worker_before = -1, worker_after = -1;
        std::thread worker([&] {
            worker_before = platform::CurrentApartment().init_count;
            // The worker's count must end where it began, whether or not the updater is destroyed
            // there.
            updater->Upgrade(path_, true);
            if (destroy_on_worker) updater.reset();
            worker_after = platform::CurrentApartment().init_count;
        });
        worker.join();
        ExpectFinished(FirewareInterface::kUpgradeSucceeded, "");
        EXPECT_EQ(worker_after, worker_before);
        if (updater) {
            // Still usable here after the other thread's upgrade.
            EXPECT_EQ(updater->fireware_version(), kNewVersion);
            updater.reset();
        } else {
            // The owed initialisation of this thread is not lost: a new updater here settles
            // nothing of the old one, so this thread keeps one until the process ends it.
            EXPECT_EQ(platform::CurrentApartment().init_count, before + 1);
            CoUninitialize();
        }
        EXPECT_EQ(platform::CurrentApartment().init_count, before);
    }
}

// ---- the copy is of the file that was checked ----

// What becomes of the firmware file after the upgrade checked it, done when the camera's disk
// arrives: after the check and before the copy.
enum class Swap { kPipe, kGrown, kCut };

// image_size is the file's size before the change; progress and version_after are the expected
// results after it.
struct CheckedFileCase {
    const char* name;
    int model;  // 1 upgrades over SCSI, 2 over the camera's disk
    std::size_t image_size;
    Swap swap;
    Status status;
    const char* message;
    std::vector<int> progress;
    const char* version_after;
};

class CheckedFile : public StorageFirewareTest, public ::testing::WithParamInterface<CheckedFileCase> {
  protected:
    // The listener is removed and the pipe writer joined before the base removes the folder that
    // holds the pipe. A std::thread still joinable at destruction calls std::terminate.
    void TearDown() override {
        if (listener_ != 0) sim::World::Get().RemoveListener(listener_);
        ReleasePipeWriter();
        StorageFirewareTest::TearDown();
    }

    void SwapWhenTheDiskArrives(Swap swap) {
        // done, captured by value in a mutable lambda, lets only the first arrival of a disk
        // interface act; later arrivals are ignored.
        listener_ = sim::World::Get().AddListener([this, swap, done = false](sim::DevNodeEvent event,
                                                                             const std::wstring&,
                                                                             const GUID& kind) mutable {
            if (done || event != sim::DevNodeEvent::kArrival || kind != GUID_DEVINTERFACE_DISK) return;
            done = true;
            if (swap == Swap::kPipe) {
                ReplaceByPipe(path_);
            } else if (swap == Swap::kGrown) {
                // Past the size limit, and more than the disk has room for.
                std::ofstream(path_, std::ios::binary | std::ios::app)
                    << std::string(kMaxFirewareFileSize + 1 - GetParam().image_size, 'g');
            } else {
                // Cuts the checked file down to 1000 bytes.
                EXPECT_EQ(::truncate(path_.c_str(), 1000), 0);
            }
        });
    }

    // A pipe in the file's place, with a writer that waits for a reader: one that opens the
    // name gets an empty pipe at once, and the writer tells of it.
    void ReplaceByPipe(const std::string& path) {
        // The file is removed and a FIFO with mode 0600 is made under the same name.
        EXPECT_TRUE(std::filesystem::remove(path));
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        pipe_ = path;
        writer_ = std::thread([this] {
            // Opening a FIFO for writing blocks until some reader opens it. pipe_read_ is set only
            // when that reader is not ReleasePipeWriter's.
            const int fd = ::open(pipe_.c_str(), O_WRONLY | O_CLOEXEC);
            if (!releasing_) pipe_read_ = true;
            if (fd >= 0) ::close(fd);
        });
    }

    // A reader of our own lets the writer go.
    void ReleasePipeWriter() {
        if (!writer_.joinable()) return;
        releasing_ = true;
        // A non-blocking read-only open of a FIFO returns at once and unblocks the writer's open.
        // releasing_ is set first, so this open is not counted as the updater's.
        const int fd = ::open(pipe_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        writer_.join();
        if (fd >= 0) ::close(fd);
    }

    static constexpr std::size_t k30MiB = 30 * 1024 * 1024;  // files must be smaller
    int listener_ = 0;
    std::string pipe_;
    std::thread writer_;
    std::atomic<bool> releasing_{false};
    std::atomic<bool> pipe_read_{false};
};

TEST_P(CheckedFile, IsTheOneSentWhateverItsNameBecomes) {
    const bool scsi = GetParam().model == 1;
    sim::UpgradableCameraConfig config = Model(GetParam().model);
    config.disk.free_bytes = k30MiB - 1;
    SwapWhenTheDiskArrives(GetParam().swap);
    const std::vector<uint8_t> image = Image(GetParam().image_size);
    auto updater = Upgrade(config, image);
    ASSERT_TRUE(updater);
    ExpectFinished(GetParam().status, GetParam().message);
    EXPECT_EQ(recorder_.progress, GetParam().progress);
    EXPECT_EQ(camera_->version(), GetParam().version_after);
    // No one opened the name after it had become a pipe.
    EXPECT_FALSE(pipe_read_);
    // On success the camera holds the image as written before the change, not what the name held
    // afterwards.
    if (GetParam().status == FirewareInterface::kUpgradeSucceeded) {
        if (scsi) {
            // The payload is the 16 KiB upgrade header followed by the image.
            const std::vector<uint8_t> payload = camera_->payload();
            ASSERT_EQ(payload.size(), 16384 + image.size());
            EXPECT_TRUE(std::equal(image.begin(), image.end(), payload.begin() + 16384));
        } else {
            EXPECT_TRUE(camera_->staged_image() == image);
        }
    } else if (scsi) {
        // Nothing was loaded.
        EXPECT_TRUE(camera_->payload().empty());
    } else {
        // The copy failed part way and is gone; the camera stays a disk.
        ASSERT_EQ(camera_->mode(), sim::UpgradableCamera::Mode::kDisk);
        EXPECT_FALSE(std::filesystem::exists(sim::DiskOf(*camera_->peripheral())->folder() / "update.img"));
    }
}

constexpr Status kDone = FirewareInterface::kUpgradeSucceeded;

// Replacing the file with a pipe or growing it past the limit still succeeds with the original
// image. A cut to 1000 bytes fails the disk copy after 8, and over SCSI it fails the read at 10
// before anything is loaded.
INSTANTIATE_TEST_SUITE_P(
    All, CheckedFile,
    ::testing::Values(
        CheckedFileCase{
            "ReplacedByAPipe", 2, 1000000, Swap::kPipe, kDone, "", {5, 8, 25, 50, 75, 100}, kNewVersion},
        CheckedFileCase{
            "GrownPastTheLimit", 2, 1000000, Swap::kGrown, kDone, "", {5, 8, 25, 50, 75, 100}, kNewVersion},
        CheckedFileCase{"CutTo1000Bytes",
                        2,
                        1000000,
                        Swap::kCut,
                        FirewareInterface::kCopyImageFailed,
                        "UpgradeFile copy failed",
                        {5, 8},
                        kOldVersion},
        // Over SCSI the image is read whole from the checked handle before anything is loaded.
        CheckedFileCase{"ScsiCutTo1000Bytes",
                        1,
                        1000000,
                        Swap::kCut,
                        FirewareInterface::kFileReadFailed,
                        "FirewareFile->Read failed.",
                        {5, 8, 10},
                        kOldVersion},
        // A payload of two chunks: 16 KiB of header and 48 KiB of image.
        CheckedFileCase{"ScsiGrownPastTheLimit",
                        1,
                        49152,
                        Swap::kGrown,
                        kDone,
                        "",
                        {5, 8, 10, 15, 52, 90, 91, 99},
                        kNewVersion}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orvane
