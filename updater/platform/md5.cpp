/*
 * Wraps one OpenSSL EVP MD5 context: the constructor creates and initialises it, Update feeds
 * bytes while Ok holds, and Final writes the 16-byte digest once, clearing mOk so later calls
 * fail.
 */
#include "platform/md5.h"

#include <openssl/evp.h>

namespace platform {

Md5Hash::Md5Hash() {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    mCtx = ctx;
    mOk = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_md5(), nullptr) == 1;
}

Md5Hash::~Md5Hash() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(mCtx)); }

bool Md5Hash::Update(const void* data, size_t size) {
    if (!Ok()) return false;
    if (size > 0 && EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(mCtx), data, size) != 1) mOk = false;
    return mOk;
}

bool Md5Hash::Final(uint8_t digest[16]) {
    if (!Ok()) return false;
    unsigned int len = 0;
    mOk = false;
    return EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(mCtx), digest, &len) == 1 && len == 16;
}

}  // namespace platform
