// A FILE* whose text a test can read back, for code that prints to a stream it is given.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

class CapturedOutput {
  public:
    CapturedOutput() { mFile = open_memstream(&mBuffer, &mSize); }
    ~CapturedOutput() {
        std::fclose(mFile);
        std::free(mBuffer);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    FILE* file() { return mFile; }
    std::string Text() {
        std::fflush(mFile);
        return std::string(mBuffer, mSize);
    }

  private:
    FILE* mFile = nullptr;
    char* mBuffer = nullptr;
    size_t mSize = 0;
};

}  // namespace testsupport
