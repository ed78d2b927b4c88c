// Result codes of every operation of the program. The process exit code is the code negated.
#pragma once

enum ResultCode : int {
    kResultOk = 0,
    kResultNoDeviceList = -234,      // ListDevices gave no table
    kResultImageWriteFailed = -235,  // dd on the device refused
    kResultMoveFailed = -236,        // /tmp/cmv.sh refused
    kResultTempMd5Failed = -237,     // cf.sh check of the uploaded temporary file refused
    kResultLocalMd5Failed = -238,    // MD5 of a local package file cannot be computed
    kResultBadScriptLine = -239,     // a script line lacks a ":::" separator
    kResultSendFileFailed = -240,    // a file upload failed
    kResultCommandFailed = -241,  // a shell command was not acknowledged, or does not fit the command buffer
    kResultNoMemory = -242,
    kResultDeviceOccupied = -243,
    kResultTooFewArgs = -244,  // returned as exit code 244 directly
    kResultNotNewer = -245,
    kResultNotMatched = -246,
    kResultNoValue = -247,
    kResultNoDevice = -248,
    kResultBadDeviceVersion = -249,
    kResultStartRefused = -250,
    kResultNoPackageVersion = -251,  // fs/etc/os-release missing or unreadable
    kResultExtractFailed = -252,
    kResultBadPackage = -253,  // package, checksum list or script unopenable, digest mismatch, missing file
    kResultNoWorkDirectory = -254,
    kResultUnknownCommand = -255,
};
