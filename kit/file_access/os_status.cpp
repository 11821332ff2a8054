/*
 * Turns a status code into a short text by searching one constant table from the top, so the first
 * row with a matching code decides. A code without a row is formatted as its number into a buffer
 * that belongs to the calling thread, which lets several threads ask at once without a lock.
 */
#include "kit/file_access/os_status.h"

#include <cstdio>

namespace {

struct StatusText {
  OSStatus status;
  // Points at a string literal, so nothing has to free it.
  const char* text;
};

// -4 serves two meanings; the chunk one is listed first.
constexpr StatusText kTexts[] = {
    {kCWNoErr, "no error"},
    {kCWNotOpen, "not open or no usable data"},
    {kCWNotChunkBased, "not a chunk-based file or unreadable header"},
    {kCWChunkHeaderFailed, "chunk header failure"},
    {kCWChunkPayloadFailed, "chunk payload failure or not implemented"},
    {kCWHeaderWriteFailed, "header write failure"},
    {kCWNotWritable, "not writable"},
    {kCWChunkNotRemoved, "replaced chunk not removed"},
    {kCWBrokenChunkChain, "broken chunk chain"},
    {kCWSizeTooLarge, "size too large for its field"},
    {kCWDiskFull, "disk full"},
    {kCWIOError, "input/output error"},
    {kCWNotOpenForWriting, "not open for writing"},
    {kCWEndOfFile, "end of file"},
    {kCWPositionBeforeStart, "position before the start"},
    {kCWOutOfMemory, "out of memory"},
    {kCWTooManyOpenFiles, "too many open files"},
    {kCWFileNotFound, "file not found"},
    {kCWBusy, "busy or folder not empty"},
    {kCWFileExists, "file exists"},
    {kCWParamErr, "parameter error or failed header parse"},
    {kCWNoWritePermission, "no write permission"},
    {kCWWriteNotPermitted, "write not permitted"},
    {kCWMemFull, "out of memory"},
    {kCWCancelled, "cancelled"},
    {kCWNotLinearPCM, "not linear PCM"},
    {kCWAccessDenied, "access denied"},
    {kCWPropertyUnknown, "property not known to the stream"},
    {kCWMP3WithoutPriming, "MP3 without gapless information"},
    {kCWBadPropertySize, "bad property size"},
    {kCWUnsupportedProperty, "property not supported"},
    {kCWFormatNotSupported, "format not supported"},
    {kCWUnsupportedFile, "unsupported file"},
    {kCWInvalidFile, "invalid file"},
};

}  // namespace

const char* CWStatusText(OSStatus status) {
  for (const auto& entry : kTexts) {
    if (entry.status == status) return entry.text;
  }
  // The next unlisted status on this thread overwrites the text, so a caller that keeps it must
  // copy it; texts from the table last for the whole program. The longest result, "status
  // -2147483648", takes 19 bytes with its terminator.
  static thread_local char unknown[32];
  std::snprintf(unknown, sizeof unknown, "status %d", static_cast<int>(status));
  return unknown;
}
