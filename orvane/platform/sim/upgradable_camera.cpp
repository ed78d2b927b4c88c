/*
 * Simulates a camera whose firmware can be upgraded in one of two ways, chosen by config.model.
 * With model 1, a one-byte control write turns it into a disk that takes the image through vendor
 * SCSI commands: a load block, chunks, then a status read. With model 2, a control write turns it
 * into a mass-storage disk that gets the image as a file. It reloads that file on eject, and after
 * a trigger written to a 60-byte control it reports install progress on reads of that control. All
 * behaviour lives in a shared State that the firmware and disk callbacks reach through weak
 * pointers, so once State is destroyed they do nothing. Each mode change goes through Move, which
 * unplugs the peripheral or re-enumerates it in the World with the camera or disk configuration.
 * Callbacks release State's mutex before calling Move or the firmware.
 */
#include "orvane/platform/sim/upgradable_camera.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>

#include "orvane/platform/sim/world.h"

namespace orvane::platform::sim {
namespace {

constexpr ULONG kScsiModeSelector = 19;
constexpr BYTE kScsiModeValue = 0xAB;
constexpr ULONG kDiskModeSelector = 6;
constexpr ULONG kDiskControlSize = 60;
// The payload opens with a 16384-byte upgrade header, followed by the image. kHeadSize keeps
// enough of it for ImageVersion to read bytes 8 to 39 of the image.
constexpr std::size_t kUpgradeHeaderSize = 16384;
constexpr std::size_t kHeadSize = kUpgradeHeaderSize + 40;  // through the image's version field
// These are the first byte of the 60-byte control's reply: running, finished or failed.
constexpr BYTE kStateRunning = 1, kStateFinished = 5, kStateFailed = 6;

// The version token in bytes 8 to 39 of an image; empty when there is none.
std::string ImageVersion(const std::vector<BYTE>& image) {
    // An image shorter than 40 bytes has no version field.
    if (image.size() < 40) return {};
    const std::string field(image.begin() + 8, image.begin() + 40);
    std::smatch match;
    // Takes the first match anywhere in the 32-byte field, shaped like V123-12345678-123456.
    static const std::regex token("V\\d{3}-\\d{8}-\\d{6}");
    return std::regex_search(field, match, token) ? match.str() : std::string();
}

// The MD5 of the chunks as they come, so that a large payload is digested once, by the library
// and not by code the sanitizers watch byte by byte.
class RunningMd5 {
  public:
    // If the context cannot be allocated, Restart and Add do nothing and Finish returns an empty
    // digest, which never equals the 16 expected bytes.
    RunningMd5() : context_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { Restart(); }
    void Restart() {
        if (context_) EVP_DigestInit_ex(context_.get(), EVP_md5(), nullptr);
    }
    void Add(const BYTE* data, std::size_t length) {
        if (context_) EVP_DigestUpdate(context_.get(), data, length);
    }
    std::vector<BYTE> Finish() {
        std::vector<BYTE> digest(16);
        unsigned int size = 0;
        if (!context_ || EVP_DigestFinal_ex(context_.get(), digest.data(), &size) != 1) digest.clear();
        return digest;
    }

  private:
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context_;
};

// The top byte is widened before shifting, so it cannot reach the sign bit of an int.
uint32_t Little32(const BYTE* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

}  // namespace

struct UpgradableCamera::State : std::enable_shared_from_this<State> {
    mutable std::mutex mutex;
    UpgradableCameraConfig config;
    std::weak_ptr<Peripheral> peripheral;
    Mode mode = Mode::kCamera;
    std::string version;
    int mode_switches = 0;
    int triggers = 0;
    // SCSI mode.
    std::vector<ScsiRecord> requests;
    // The 24-byte load block: bytes 0 to 3 must read 0xFFFFFFFF, bytes 4 to 7 give the payload
    // size little-endian, and bytes 8 to 23 give the expected MD5.
    std::vector<BYTE> load;
    std::vector<BYTE> payload;  // kept only while config.keeps_payload
    std::vector<BYTE> head;     // the payload's upgrade header and the image's header
    std::size_t received = 0;
    RunningMd5 md5;
    std::vector<BYTE> digest;  // of the whole payload, once its last chunk came
    int chunk = 0;
    // Counts down each refused try of config.failing_chunk. It is reset from config.chunk_failures
    // by each load.
    int chunk_failures_left = 0;
    bool complete = false;
    // Disk mode.
    std::vector<BYTE> staged;
    // Set by a trigger when an image is staged, and cleared when the install finishes or fails.
    bool installing = false;
    int progress = 0;

    PeripheralConfig CameraMode();
    PeripheralConfig DiskMode();
    void Move(Mode next);
    void OnSet(Firmware& fw, const GUID& set, ULONG selector, const std::vector<BYTE>& written);
    void OnGet(Firmware& fw, const GUID& set, ULONG selector);
    bool Scsi(SCSI_PASS_THROUGH* request, BYTE* data);
    void OnEject(const std::filesystem::path& folder);
    // The version of the image behind the upgrade header at the payload's head; empty when the
    // header is not the camera's or the image carries none.
    static std::string VersionOf(const std::vector<BYTE>& head);
};

// Builds the camera-mode configuration on the original port, hub, vid and pid. Its prepare
// callback sets up each new camera's firmware texts and controls and hooks its writes and reads
// back to State.
PeripheralConfig UpgradableCamera::State::CameraMode() {
    std::lock_guard<std::mutex> lock(mutex);
    PeripheralConfig out;
    out.port = config.port;
    out.hub = config.hub;
    out.vid = config.vid;
    out.pid = config.pid;
    FunctionConfig function = CameraFunction();
    // weak_from_this needs State to be owned by a shared_ptr, which Plug sets up before calling
    // here.
    std::weak_ptr<State> weak = weak_from_this();
    function.prepare = [weak](Camera& camera) {
        auto self = weak.lock();
        if (!self) return;
        Firmware& fw = camera.firmware();
        Firmware::DeviceTexts texts;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            texts.model_code = !self->config.model_code.empty() ? self->config.model_code
                               : self->config.model == 1        ? "RX50210"
                                                                : "RX50620";
            texts.fireware_version = self->version;
        }
        fw.SetDeviceTexts(texts);
        bool refused = false;
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            refused = self->config.mode_switch_refused;
        }
        // When the switch is refused, neither control is added.
        if (!refused) fw.AddControl(kScsiModeUnit, kScsiModeSelector, 1);
        if (!refused) fw.AddControl(kDiskModeUnit, kDiskModeSelector, kDiskControlSize);
        fw.on_set = [weak](Firmware& f, const GUID& set, ULONG selector, const std::vector<BYTE>& written) {
            if (auto s = weak.lock()) s->OnSet(f, set, selector, written);
        };
        // Only a read with a buffer moves the installation on; length queries do not.
        fw.intercept = [weak, &fw](const KSP_NODE& request, void* data, ULONG,
                                   ULONG*) -> std::optional<HRESULT> {
            // OnGet runs first, and the intercept returns nullopt, so it never supplies a result
            // itself.
            if ((request.Property.Flags & KSPROPERTY_TYPE_GET) != 0 && data != nullptr)
                if (auto s = weak.lock()) s->OnGet(fw, request.Property.Set, request.Property.Id);
            return std::nullopt;
        };
    };
    out.functions = {function};
    return out;
}

// Builds the disk-mode configuration. Model 1 gets the SCSI handler. Only model 2 gets the marker
// and stale-image files.
PeripheralConfig UpgradableCamera::State::DiskMode() {
    std::lock_guard<std::mutex> lock(mutex);
    PeripheralConfig out;
    out.port = config.port;
    out.hub = config.hub;
    out.vid = config.vid;
    // Adds one to the pid in 16 bits: 0x5678 becomes 0x5679.
    out.pid = static_cast<uint16_t>(config.pid + 1);  // its mass-storage identity
    std::weak_ptr<State> weak = weak_from_this();
    DiskConfig disk = config.disk;
    const bool scsi = config.model == 1;
    if (scsi) {
        disk.scsi = [weak](SCSI_PASS_THROUGH* request, BYTE* data) {
            auto self = weak.lock();
            return self && self->Scsi(request, data);
        };
    }
    const bool marker = !config.marker_missing && !scsi;
    const bool stale = config.stale_image && !scsi, stale_folder = config.stale_image_folder && !scsi;
    // The eject callback is made before the disk exists, so the shared path is filled in when
    // UsbDiskFunction makes the disk and is read at eject.
    auto folder = std::make_shared<std::filesystem::path>();
    disk.on_eject = [weak, folder] {
        if (auto self = weak.lock()) self->OnEject(*folder);
    };
    out.functions = {
        UsbDiskFunction(disk, [marker, stale, stale_folder, folder](const std::shared_ptr<Disk>& made) {
            *folder = made->folder();
            if (marker) std::ofstream(made->folder() / "ast_fw_update_disk").put('\n');
            if (stale) std::ofstream(made->folder() / "update.img") << "an image of an earlier try";
            if (stale_folder) std::filesystem::create_directory(made->folder() / "update.img");
        })};
    return out;
}

// If the peripheral is gone, the mode is left unchanged. Otherwise the mode is recorded before the
// World call. The mutex must not be held on entry, because CameraMode and DiskMode lock it.
void UpgradableCamera::State::Move(Mode next) {
    auto device = peripheral.lock();
    if (!device) return;
    {
        std::lock_guard<std::mutex> lock(mutex);
        mode = next;
    }
    if (next == Mode::kAway)
        World::Get().Unplug(device);
    else
        World::Get().Reenumerate(device, next == Mode::kCamera ? CameraMode() : DiskMode());
}

// Model 1 switches only on a one-byte write of kScsiModeValue to its selector. For model 2, a
// first byte of 1 switches to disk and 2 triggers an install. Any other write is ignored. The
// reply is written after unlocking.
void UpgradableCamera::State::OnSet(Firmware& fw, const GUID& set, ULONG selector,
                                    const std::vector<BYTE>& written) {
    std::unique_lock<std::mutex> lock(mutex);
    if (config.model == 1 && set == kScsiModeUnit && selector == kScsiModeSelector && written.size() == 1 &&
        written[0] == kScsiModeValue) {
        ++mode_switches;
        lock.unlock();
        Move(Mode::kDisk);
        return;
    }
    if (config.model != 2 || set != kDiskModeUnit || selector != kDiskModeSelector || written.empty()) return;
    if (written[0] == 1) {
        ++mode_switches;
        lock.unlock();
        Move(Mode::kDisk);
    } else if (written[0] == 2) {
        ++triggers;
        std::vector<BYTE> reply(kDiskControlSize, 0);
        // A trigger with nothing staged replies failed and starts nothing.
        if (staged.empty()) {
            reply[0] = kStateFailed;
        } else {
            installing = true;
            progress = 0;
            reply[0] = kStateRunning;
        }
        lock.unlock();
        fw.SetControlValue(kDiskModeUnit, kDiskModeSelector, reply);
    }
}

// Each buffered read while installing adds progress_step, capped at 100: with a step of 30 that
// gives 30, 60, 90, 100. install_fails gives failed at the first read reaching 50. progress_stalls
// keeps it running at 100. An image with no version fails at 100.
void UpgradableCamera::State::OnGet(Firmware& fw, const GUID& set, ULONG selector) {
    if (set != kDiskModeUnit || selector != kDiskModeSelector) return;
    std::unique_lock<std::mutex> lock(mutex);
    if (!installing) return;
    progress = std::min(100, progress + config.progress_step);
    std::vector<BYTE> reply(kDiskControlSize, 0);
    reply[0] = kStateRunning;
    bool installed = false;
    if (config.install_fails && progress >= 50) {
        reply[0] = kStateFailed;
        installing = false;
    } else if (progress >= 100 && !config.progress_stalls) {
        installing = false;
        const std::string next = ImageVersion(staged);
        if (next.empty()) {
            reply[0] = kStateFailed;
        } else {
            reply[0] = kStateFinished;
            version = next;
            installed = true;
        }
    }
    // The second reply byte is the progress percentage.
    reply[1] = static_cast<BYTE>(progress);
    const bool away = config.away_after_install;
    lock.unlock();
    fw.SetControlValue(kDiskModeUnit, kDiskModeSelector, reply);
    // It resets into its new firmware once it has said so.
    if (installed) Move(away ? Mode::kAway : Mode::kCamera);
}

// Only model 2 reacts. The staged image is dropped on every eject and reloaded only when both the
// ast_app_update entry and a regular update.img file exist. The camera leaves disk mode either
// way.
void UpgradableCamera::State::OnEject(const std::filesystem::path& folder) {
    std::unique_lock<std::mutex> lock(mutex);
    if (config.model != 2) return;
    staged.clear();
    std::error_code ec;
    if (std::filesystem::exists(folder / "ast_app_update", ec) &&
        std::filesystem::is_regular_file(folder / "update.img", ec)) {
        std::ifstream in(folder / "update.img", std::ios::binary);
        staged.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    const bool away = config.away_after_eject;
    lock.unlock();
    Move(away ? Mode::kAway : Mode::kCamera);
}

// The head must hold the whole upgrade header, open with the magic line followed by kUpgradeMagic,
// and carry a version in the image that follows.
std::string UpgradableCamera::State::VersionOf(const std::vector<BYTE>& head) {
    static const std::string kMagicLine = "#magic number ";
    if (head.size() < kUpgradeHeaderSize ||
        std::memcmp(head.data(), kMagicLine.data(), kMagicLine.size()) != 0 ||
        std::string_view(reinterpret_cast<const char*>(head.data()) + kMagicLine.size(),
                         kUpgradeMagic.size()) != kUpgradeMagic)
        return {};
    return ImageVersion(std::vector<BYTE>(head.begin() + kUpgradeHeaderSize, head.end()));
}

// Returning false fails the request. Every request is logged before any check.
bool UpgradableCamera::State::Scsi(SCSI_PASS_THROUGH* request, BYTE* data) {
    std::unique_lock<std::mutex> lock(mutex);
    const BYTE* cdb = request->Cdb;
    const uint32_t length = request->DataTransferLength;
    const bool data_in = request->DataIn == SCSI_IOCTL_DATA_IN;
    requests.push_back({cdb[0], cdb[1], length, request->TimeOutValue, data_in, request->PathId,
                        request->TargetId, request->Lun});
    // The standard inquiry needs data-in and a 6-byte CDB. It answers with 36 bytes: the vendor
    // code cut or space-padded to 8, the product text and a revision, copied up to the transfer
    // length.
    if (cdb[0] == 0x12) {
        if (!data_in || request->CdbLength != 6) return false;
        BYTE inquiry[36] = {0x00, 0x80, 0x04, 0x02, 31};
        std::memset(inquiry + 8, ' ', 28);
        std::memcpy(inquiry + 8, config.vendor_code.data(),
                    std::min<std::size_t>(config.vendor_code.size(), 8));
        std::memcpy(inquiry + 16, "CAMERA UPGRADE", 14);
        std::memcpy(inquiry + 32, "1.00", 4);
        std::memcpy(data, inquiry, std::min<uint32_t>(length, 36));
        request->ScsiStatus = 0;
        return true;
    }
    // All other commands need opcode 0xE8, a 10-byte CDB, and a big-endian length in CDB bytes 6
    // to 9 equal to the transfer length. A 24-byte load carries 00 00 00 18 there.
    if (cdb[0] != 0xE8 || request->CdbLength != 10) return false;
    const uint32_t said = static_cast<uint32_t>(cdb[6]) << 24 | cdb[7] << 16 | cdb[8] << 8 | cdb[9];
    if (said != length) return false;
    switch (cdb[1]) {
        case 5:  // load
            // An accepted load clears all upload state, so a new load restarts the upload from
            // scratch.
            if (config.load_fails || data_in || length != 24 || Little32(data) != 0xFFFFFFFF) return false;
            load.assign(data, data + 24);
            payload.clear();
            head.clear();
            received = 0;
            md5.Restart();
            digest.clear();
            chunk = 0;
            chunk_failures_left = config.chunk_failures;
            complete = false;
            return true;
        case 1:  // chunk
        case 4:  // last chunk
            if (data_in || load.empty() || complete) return false;
            // The failing chunk is refused chunk_failures times before it is taken. Because chunk
            // does not advance on a refusal, the retry hits the same index.
            if (chunk == config.failing_chunk && chunk_failures_left > 0) {
                --chunk_failures_left;
                return false;
            }
            if (config.keeps_payload) payload.insert(payload.end(), data, data + length);
            // Only the first kHeadSize bytes over all chunks are kept. head never exceeds that, so
            // the subtraction cannot wrap.
            head.insert(head.end(), data, data + std::min<std::size_t>(length, kHeadSize - head.size()));
            received += length;
            md5.Add(data, length);
            ++chunk;
            // The last chunk finishes the digest, and any further chunk is refused until the next
            // load.
            if (cdb[1] == 4) {
                complete = true;
                digest = md5.Finish();
            }
            return true;
        case 2: {  // status
            if (!data_in || length < 4 || config.status_reads_fail) return false;
            bool taken = false;
            std::string next;
            // The image is taken only once the upload is complete, the byte count equals the load
            // block's size, the digest equals its MD5, and a version is found. Before that, status
            // reads report not taken.
            if (complete && !config.never_confirms && received == Little32(load.data() + 4) &&
                digest == std::vector<BYTE>(load.begin() + 8, load.end())) {
                next = VersionOf(head);
                taken = !next.empty();
            }
            data[0] = taken ? 0x0D : 0x0C;
            data[1] = taken ? 0x00 : 0x01;
            data[2] = data[3] = 0;
            if (!taken) return true;
            version = next;
            const bool away = config.away_after_install;
            lock.unlock();
            Move(away ? Mode::kAway : Mode::kCamera);
            return true;
        }
        default:
            return false;
    }
}

// State is owned by a shared_ptr before CameraMode runs, so its weak pointers work. Until
// peripheral is set, Move does nothing. If the World refuses the plug, null is returned.
std::shared_ptr<UpgradableCamera> UpgradableCamera::Plug(UpgradableCameraConfig config) {
    std::shared_ptr<UpgradableCamera> camera(new UpgradableCamera);
    camera->state_ = std::make_shared<State>();
    camera->state_->config = std::move(config);
    camera->state_->version = camera->state_->config.version;
    camera->peripheral_ = World::Get().Plug(camera->state_->CameraMode());
    if (!camera->peripheral_) return nullptr;
    camera->state_->peripheral = camera->peripheral_;
    return camera;
}

UpgradableCamera::~UpgradableCamera() {
    if (peripheral_) World::Get().Unplug(peripheral_);
}

// Each accessor copies its field under State's mutex, so a read during a callback sees a whole
// value.
UpgradableCamera::Mode UpgradableCamera::mode() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->mode;
}

std::string UpgradableCamera::version() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->version;
}

std::vector<UpgradableCamera::ScsiRecord> UpgradableCamera::scsi_requests() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->requests;
}

std::vector<BYTE> UpgradableCamera::load_block() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->load;
}

std::vector<BYTE> UpgradableCamera::payload() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->payload;
}

// Counts received bytes even when the payload itself is not kept.
std::size_t UpgradableCamera::payload_size() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->received;
}

std::vector<BYTE> UpgradableCamera::staged_image() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->staged;
}

int UpgradableCamera::mode_switches() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->mode_switches;
}

int UpgradableCamera::triggers() const {
    std::lock_guard<std::mutex> lock(state_->mutex);
    return state_->triggers;
}

}  // namespace orvane::platform::sim
