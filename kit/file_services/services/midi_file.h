#pragma once
// CWGetMIDIFileData: a complete Standard MIDI File (format 1, 480 ticks per
// quarter note) built in memory from events the caller hands over through two
// callbacks. The first track is a tempo track written here (4/4, C major, a
// 25 fps SMPTE offset of hour 1, the tempo); one track follows per caller track.
//
// Event times are microseconds from the start; an event's tick is
// time × 480 / T, T = trunc(tempoScale / 120 × 500,000) µs per quarter note
// (0 when negative; every tick is 0 when T is 0). Deltas are variable-length
// quantities, statuses use running status, and each status takes its usual
// number of data bytes (system-exclusive events, 0xF0 and 0xF7, are left out
// whole).
//
// What the caller may get wrong is handled, not trusted:
// - the event count only sizes the first allocation; more events grow the
//   buffer;
// - an event earlier than the one before it counts as delta 0 (the track's
//   clock never runs backwards);
// - a delta of 2^28 ticks or more (beyond four bytes of variable-length
//   quantity) makes the whole call answer nothing;
// - track names keep their ASCII characters, every other character (a UTF-8
//   sequence, or a byte that starts none) becomes "?"; the name's length is a
//   variable-length quantity, so long names stay readable.
//
// The callbacks run synchronously on the calling thread, the name callback
// once per track before that track's events. A negative track count gives the
// 14-byte header alone. Thread-safe as far as the callbacks are.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "kit/export.h"
#include "kit/platform/value.h"

// The name of track `track` (from 0), or nothing for no name event.
using CWMIDITrackNameCallback = std::function<std::optional<std::string>(std::int64_t track)>;
// Delivers the next event of track `track` into the four places and answers
// non-zero, or answers 0 when the track has no more events. Called again and
// again per track; keeps its own position.
using CWMIDIEventCallback = std::function<int(std::int64_t track, std::uint64_t* timeMicroseconds,
                                              std::uint8_t* status, std::uint8_t* data1, std::uint8_t* data2)>;

// The file's bytes; nothing when the buffer could not be allocated or a delta
// does not fit a variable-length quantity.
CW_EXPORT std::optional<kit::Data> CWGetMIDIFileData(std::int64_t eventCount, std::int64_t trackCount,
                                                     const CWMIDITrackNameCallback& nameCallback,
                                                     const CWMIDIEventCallback& eventCallback, float tempoScale);
