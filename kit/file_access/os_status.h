#pragma once
// Status codes of the kit's file layer. Every operation answers one: 0 for
// success, a negative code for a failure, 1 for "found" in a few searches.
// Statuses of the platform audio services pass through unchanged. The numbers
// are stable: stored results and callers of other frameworks compare them.
#include <cstdint>

#include "kit/export.h"

using OSStatus = std::int32_t;
using OSErr = std::int16_t;  // where a function answers a short

inline constexpr OSStatus kCWNoErr = 0;
inline constexpr OSStatus kCWNotOpen = -1;             // not open, no usable data, failed parse
inline constexpr OSStatus kCWNotChunkBased = -2;       // not a chunk-based file, unreadable header
inline constexpr OSStatus kCWChunkHeaderFailed = -3;
inline constexpr OSStatus kCWChunkPayloadFailed = -4;
inline constexpr OSStatus kCWUnimplemented = -4;       // conversion-stream operations not built
inline constexpr OSStatus kCWHeaderWriteFailed = -5;
inline constexpr OSStatus kCWNotWritable = -6;
inline constexpr OSStatus kCWChunkNotRemoved = -7;
inline constexpr OSStatus kCWBrokenChunkChain = -8;
inline constexpr OSStatus kCWSizeTooLarge = -9;
inline constexpr OSStatus kCWDiskFull = -34;
inline constexpr OSStatus kCWIOError = -36;            // also: data not stored
inline constexpr OSStatus kCWNotOpenForWriting = -38;
inline constexpr OSStatus kCWEndOfFile = -39;
inline constexpr OSStatus kCWPositionBeforeStart = -40;
inline constexpr OSStatus kCWOutOfMemory = -41;
inline constexpr OSStatus kCWTooManyOpenFiles = -42;
inline constexpr OSStatus kCWFileNotFound = -43;
inline constexpr OSStatus kCWBusy = -47;               // also: folder not empty
inline constexpr OSStatus kCWFileExists = -48;
inline constexpr OSStatus kCWParamErr = -50;           // also: failed header parse
inline constexpr OSStatus kCWNoWritePermission = -54;
inline constexpr OSStatus kCWWriteNotPermitted = -61;
inline constexpr OSStatus kCWMemFull = -108;
inline constexpr OSStatus kCWCancelled = -128;
inline constexpr OSStatus kCWNotLinearPCM = -208;
inline constexpr OSStatus kCWAccessDenied = -5000;
// Platform audio statuses the layer produces itself.
inline constexpr OSStatus kCWPropertyUnknown = -66561;       // a stream does not know the property
inline constexpr OSStatus kCWMP3WithoutPriming = -66566;     // an MP3 without gapless information
inline constexpr OSStatus kCWBadPropertySize = 0x2173697A;   // '!siz'
inline constexpr OSStatus kCWUnsupportedProperty = 0x7074793F;  // 'pty?': the audio file does not know it
inline constexpr OSStatus kCWFormatNotSupported = 0x666D743F;   // 'fmt?'
inline constexpr OSStatus kCWUnsupportedFile = 0x7479703F;      // 'typ?': nothing reads the file
inline constexpr OSStatus kCWInvalidFile = 0x64746121;          // 'dta!': the file cannot be decoded

// A short text for a status ("file not found"), from one table; "status N" for
// a code outside it. Thread-safe.
CW_EXPORT const char* CWStatusText(OSStatus status);
