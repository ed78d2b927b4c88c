// The firmware models of the simulated cameras that take an upgrade, on a USB peripheral.
//
// Model 1 ("RX50210"): writing 0xAB to selector 19 of the SCSI-mode unit makes it a USB disk
// whose SCSI target answers INQUIRY with the vendor code and takes the vendor command 0xE8: the
// Load announcement, the chunks, and status reads that answer 0x0D 0x00 once the whole payload
// arrived with the announced length and MD5 and the upgrade magic. It then installs the image and
// comes back as a camera at the same port and hub.
//
// Model 2 ("RX50620"): writing command 1 to selector 6 of the disk-mode unit makes it a USB disk
// holding "ast_fw_update_disk"; after "update.img" and "ast_app_update" were put on it and it was
// ejected it comes back as a camera; command 2 starts the installation, and each read of the
// control answers the state (5 finished, 6 failed, 1 running) and the progress in percent.
//
// An image's version is the token in bytes 8 to 39 of the image; an image without one fails to
// install. A failed installation leaves the old firmware in place.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "orvane/platform/camera_upgrade_keys.h"
#include "orvane/platform/sim/disk.h"
#include "orvane/platform/sim/peripheral.h"

namespace orvane::platform::sim {

inline constexpr GUID kScsiModeUnit = {
    0xC987A729, 0x59D3, 0x4569, {0x84, 0x67, 0xFF, 0x08, 0x49, 0xFC, 0x19, 0xE8}};
inline constexpr GUID kDiskModeUnit = {
    0xB2892F2D, 0x85BA, 0x4501, {0x91, 0x19, 0x5C, 0x12, 0xA2, 0x4B, 0xF2, 0xC0}};

struct UpgradableCameraConfig {
    int model = 2;  // 1: SCSI, 2: disk
    int port = 1;
    int hub = 1;
    uint16_t vid = 0x2B7E;
    uint16_t pid = 0x0C01;
    std::string model_code;  // empty: the model's own code
    std::string version = "V100-20240101-000000";
    DiskConfig disk;  // the disk of the upgrade mode; the model supplies its SCSI target and ejection

    // Faults.
    bool mode_switch_refused = false;  // the camera has no mode-switch control
    bool marker_missing = false;       // model 2: the disk lacks "ast_fw_update_disk"
    bool stale_image = false;          // model 2: the disk holds an "update.img" of an earlier try
    bool stale_image_folder = false;   // model 2: ... and it is a folder, which cannot be removed
    bool away_after_eject = false;     // model 2: never comes back after the ejection
    bool away_after_install = false;
    std::string vendor_code = std::string(kScsiVendorCode);
    bool load_fails = false;
    int failing_chunk = -1;  // the chunk with this number (from 0) fails chunk_failures times
    int chunk_failures = 0;
    bool never_confirms = false;     // status replies are never 0x0D 0x00
    bool status_reads_fail = false;  // every status read fails
    bool install_fails = false;      // model 2: state 6 at half way
    bool progress_stalls = false;    // model 2: progress reaches 100, the state stays running
    int progress_step = 25;
    // false: the SCSI target keeps only the payload's size, digest and head, not its bytes (for
    // the largest images, which would otherwise be copied whole again and again).
    bool keeps_payload = true;
};

class UpgradableCamera : public std::enable_shared_from_this<UpgradableCamera> {
  public:
    // Plugs it in as a camera; null when the world refuses it.
    static std::shared_ptr<UpgradableCamera> Plug(UpgradableCameraConfig config);
    ~UpgradableCamera();

    enum class Mode { kCamera, kDisk, kAway };
    std::shared_ptr<Peripheral> peripheral() const { return peripheral_; }
    Mode mode() const;
    std::string version() const;  // the installed firmware's

    // What the SCSI target took.
    struct ScsiRecord {
        BYTE opcode;
        BYTE subcommand;
        uint32_t length;
        uint32_t timeout;
        bool data_in;
        // The address the request names; the target answers whatever it names.
        BYTE path_id;
        BYTE target_id;
        BYTE lun;
    };
    std::vector<ScsiRecord> scsi_requests() const;
    std::vector<BYTE> load_block() const;  // the last Load's 24 bytes
    std::vector<BYTE> payload() const;     // the chunks since the last Load
    std::size_t payload_size() const;      // their length in bytes
    // Model 2: the "update.img" it took from its disk at the last ejection (empty: none).
    std::vector<BYTE> staged_image() const;
    int mode_switches() const;
    int triggers() const;

    // Used by the firmware hooks.
    struct State;

  private:
    UpgradableCamera() = default;

    std::shared_ptr<State> state_;
    std::shared_ptr<Peripheral> peripheral_;
};

}  // namespace orvane::platform::sim
