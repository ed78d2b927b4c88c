// Requests over the HID link: queries, the reading of the device's version text, the
// challenge-response before every command, text commands and file uploads.
#pragma once

#include <cstdint>

enum HidQueryCommand : uint8_t {
    kHidQueryReadInfoChunk = 5,
    kHidQueryGetChallenge = 8,
    kHidQuerySendAnswer = 9,
};

constexpr uint32_t kHidInfoChunkSize = 456;
constexpr uint32_t kHidFileBlockSize = 2097152;
constexpr uint32_t kHidFileDataMax = 2086912;

// True when the device answered the 16-byte request with result 1 and reply status 1.
bool HidQuery(const uint8_t request[16]);
// The 456 bytes of the version text at offset, in the last input report (valid until the
// next operation of the link), or null.
const uint8_t* HidReadInfoChunk(uint32_t offset);
// Sends a text command after the challenge-response; true when the device posted result 1.
bool HidSendCommand(const char* text, int length, uint32_t timeoutMs);
// Uploads a local file as start, data and end blocks; true when all were confirmed.
bool HidSendFile(const wchar_t* localPath, const char* remoteName);
void HidAuthenticate();
// The three answer words to the challenge (w1, w2) for the host's random value r.
void HidChallengeAnswer(uint32_t w1, uint32_t w2, uint32_t r, uint32_t answer[3]);
