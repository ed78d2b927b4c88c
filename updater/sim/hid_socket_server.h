// Serves the simulated HID interfaces of a bus over a local (unix) socket, for programs
// that set PONDREL_HID_SIM to the socket's path.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/hid_bus.h"

namespace sim {

class HidSocketServer {
  public:
    HidSocketServer(std::shared_ptr<SimHidBus> bus, std::string socketPath);
    ~HidSocketServer();
    HidSocketServer(const HidSocketServer&) = delete;
    HidSocketServer& operator=(const HidSocketServer&) = delete;

    // Creates the socket (owner-only) and starts serving. A stale socket at the path is
    // replaced; any other file there makes it fail.
    bool Start();
    // Ends every connection and removes the socket.
    void Stop();

  private:
    void AcceptLoop();
    void Serve(int fd);

    std::shared_ptr<SimHidBus> mBus;
    std::string mPath;
    int mListen = -1;
    int mWake[2] = {-1, -1};
    std::thread mAcceptThread;
    std::mutex mMutex;
    bool mStopping = false;
    std::vector<int> mConnections;
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Worker> mWorkers;
};

}  // namespace sim
