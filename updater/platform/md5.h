// MD5 digests (stand-in for the CryptoAPI hash the program uses).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

class Md5Hash {
  public:
    Md5Hash();
    ~Md5Hash();
    Md5Hash(const Md5Hash&) = delete;
    Md5Hash& operator=(const Md5Hash&) = delete;

    // False when the hash could not be set up or fed.
    bool Ok() const { return mCtx != nullptr && mOk; }
    bool Update(const void* data, size_t size);
    // Writes the 16-byte digest; false on failure. The object is spent afterwards.
    bool Final(uint8_t digest[16]);

  private:
    void* mCtx = nullptr;
    bool mOk = false;
};

}  // namespace platform
