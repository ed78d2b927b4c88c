/*
 * Value types for a capture endpoint. The base holds the id, name, port, hub and USB ids; the USB
 * variant adds its subdevices and the storage variant adds a number. Copies go member by member.
 * The USB variant's moves copy the base, move the subdevice list and leave the source's list
 * empty.
 */
#include "orvane/endpoint.h"

#include <utility>

namespace orvane {

Endpoint::Endpoint() = default;
Endpoint::Endpoint(const Endpoint& other) = default;

// The self-check guards only the strings; copying the scalars onto themselves changes nothing.
Endpoint& Endpoint::operator=(const Endpoint& other) {
    if (this != &other) {
        unique_id_ = other.unique_id_;
        name_ = other.name_;
    }
    port_ = other.port_;
    hub_ = other.hub_;
    pid_ = other.pid_;
    vid_ = other.vid_;
    return *this;
}

Endpoint::~Endpoint() = default;

std::string Endpoint::unique_id() const { return unique_id_; }
uint8_t Endpoint::port() const { return port_; }
uint8_t Endpoint::hub() const { return hub_; }
uint16_t Endpoint::pid() const { return pid_; }
uint16_t Endpoint::vid() const { return vid_; }
std::string Endpoint::name() const { return name_; }
void Endpoint::set_unique_id(const std::string& unique_id) { unique_id_ = unique_id; }
void Endpoint::set_port(uint8_t port) { port_ = port; }
void Endpoint::set_hub(uint8_t hub) { hub_ = hub; }
void Endpoint::set_pid(uint16_t pid) { pid_ = pid; }
void Endpoint::set_vid(uint16_t vid) { vid_ = vid; }
void Endpoint::set_name(const std::string& name) { name_ = name; }

UsbEndpoint::UsbEndpoint() = default;
UsbEndpoint::UsbEndpoint(const UsbEndpoint& other) = default;

// other is a named reference, so Endpoint(other) copies the base and only the list is moved.
// Clearing it makes the source's list certainly empty instead of leaving it in the vector's
// moved-from state.
UsbEndpoint::UsbEndpoint(UsbEndpoint&& other) : Endpoint(other), subdevices_(std::move(other.subdevices_)) {
    other.subdevices_.clear();
}

UsbEndpoint& UsbEndpoint::operator=(const UsbEndpoint& other) {
    Endpoint::operator=(other);
    if (this != &other) subdevices_ = other.subdevices_;
    return *this;
}

UsbEndpoint& UsbEndpoint::operator=(UsbEndpoint&& other) {
    Endpoint::operator=(other);
    // Without this check a self-move would move the list into itself and then clear it, losing it.
    if (this != &other) {
        subdevices_ = std::move(other.subdevices_);
        other.subdevices_.clear();
    }
    return *this;
}

UsbEndpoint::~UsbEndpoint() = default;

std::vector<Device> UsbEndpoint::subdevices() const { return subdevices_; }

void UsbEndpoint::set_subdevices(const std::vector<Device>& subdevices) {
    // Handing an endpoint its own list back does nothing.
    if (&subdevices != &subdevices_) subdevices_ = subdevices;
}

StorageEndpoint::StorageEndpoint() = default;
StorageEndpoint::StorageEndpoint(const StorageEndpoint& other) = default;

StorageEndpoint& StorageEndpoint::operator=(const StorageEndpoint& other) {
    Endpoint::operator=(other);
    number_ = other.number_;
    return *this;
}

StorageEndpoint::~StorageEndpoint() = default;

int32_t StorageEndpoint::number() const { return number_; }
void StorageEndpoint::set_number(int32_t number) { number_ = number; }

}  // namespace orvane
