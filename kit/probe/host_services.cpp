// kit_probe midi / lowdisk: the MIDI file writer and the low-disk monitor by hand.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/file_services/services/low_disk_monitor.h"
#include "kit/file_services/services/midi_file.h"
#include "kit/platform/dispatch.h"
#include "kit/platform/notification_center.h"
#include "kit/probe/probe.h"
#include "tb/files.h"

namespace kit_probe {
namespace {

// Drives two host services by hand: midi builds a short two-track tune and writes it as a MIDI
// file, and lowdisk waits for one low-space notification. midi turns note tables into time-sorted
// events, which the MIDI writer pulls through callbacks before the bytes are written out in one
// go. lowdisk registers an observer, starts the monitor, blocks on a semaphore until the observer
// has printed its line, then takes both down again.
int midi(std::span<const char* const> args);
int lowdisk(std::span<const char* const> args);

constexpr Command kCommands[] = {
    {"midi", "OUT.mid", "writes a two-track Standard MIDI File (a melody and a bass line at 120 bpm)", midi},
    {"lowdisk", "[--threshold BYTES]",
     "watches the home volume and prints one line when its free space falls below the threshold "
     "(default 230686720)",
     lowdisk},
};

// Times are in microseconds from the start of the piece; at 120 bpm a beat lasts 500000.
struct Note {
  std::uint64_t start_us, length_us;
  std::uint8_t channel, pitch;
};

int midi(std::span<const char* const> args) {
  if (args.size() != 1) return usage_error(kCommands[0]);
  // Each note ends 50000 microseconds before the next beat or bar, so a note-off never shares its
  // time with the next note-on.
  const std::vector<std::vector<Note>> tracks = {
      {{0, 450000, 0, 60}, {500000, 450000, 0, 62}, {1000000, 450000, 0, 64}, {1500000, 450000, 0, 65},
       {2000000, 950000, 0, 67}},
      {{0, 950000, 1, 36}, {1000000, 950000, 1, 43}, {2000000, 950000, 1, 36}},
  };
  const char* names[] = {"Melody", "Bass"};
  // Per track: a program change, then note-on and note-off pairs in time order.
  std::vector<std::vector<std::vector<std::uint8_t>>> events(tracks.size());
  // Runs parallel to events: times[t][i] belongs to events[t][i].
  std::vector<std::vector<std::uint64_t>> times(tracks.size());
  std::int64_t total = 0;
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> list;
    // The channel comes from the track's first note, so a track must not be empty. A program
    // change has one data byte; the last 0 fills the three-byte form that the callback below
    // reads.
    list.push_back({0, {std::uint8_t(0xC0 | tracks[t][0].channel), std::uint8_t(t == 0 ? 0 : 32), 0}});
    for (const Note& n : tracks[t]) {
      list.push_back({n.start_us, {std::uint8_t(0x90 | n.channel), n.pitch, 96}});
      list.push_back({n.start_us + n.length_us, {std::uint8_t(0x80 | n.channel), n.pitch, 0}});
    }
    // The sort must be stable: the program change and the first note-on both have time 0, and the
    // program change has to stay in front.
    std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [time, bytes] : list) {
      times[t].push_back(time);
      events[t].push_back(bytes);
    }
    // Adds up to 18 events: 1 + 2 * 5 for the melody and 1 + 2 * 3 for the bass.
    total += static_cast<std::int64_t>(list.size());
  }
  // One read position per track, advanced by the callback, so the writer can pull tracks in any
  // order.
  std::vector<std::size_t> next(tracks.size(), 0);
  const auto file = CWGetMIDIFileData(
      total, static_cast<std::int64_t>(tracks.size()),
      [&](std::int64_t t) { return std::optional<std::string>(names[t]); },
      [&](std::int64_t t, std::uint64_t* time, std::uint8_t* status, std::uint8_t* a, std::uint8_t* b) {
        // Returning 0 tells the writer that this track has no more events.
        if (next[t] == events[t].size()) return 0;
        const auto& e = events[t][next[t]];
        *time = times[t][next[t]++];
        *status = e[0];
        *a = e[1];
        *b = e[2];
        return 1;
      },
      120.0f);
  if (!file) {
    std::fprintf(stderr, "kit_probe: the MIDI writer gave nothing\n");
    return 1;
  }
  tb::files::write_file_atomically(args[0], std::string_view(reinterpret_cast<const char*>(file->bytes.data()),
                                                             file->bytes.size()));
  std::printf("%s: %zu tracks (tempo track included), %zu bytes\n", args[0], tracks.size() + 1, file->bytes.size());
  return 0;
}

int lowdisk(std::span<const char* const> args) {
  // Stays 0 without the option, so an explicit --threshold 0 makes the same call as no option at
  // all.
  std::int64_t threshold = 0;
  if (args.size() == 2 && std::string_view(args[0]) == "--threshold") {
    if (!parse(args[1], threshold) || threshold < 0) return usage_error(kCommands[1]);
  } else if (!args.empty()) {
    return usage_error(kCommands[1]);
  }
  // Declared before the observer, which holds it by reference and so must be removed before it
  // goes out of scope.
  kit::dispatch::Semaphore fired{0};
  auto& center = kit::notify::Center::default_center();
  const auto token = center.add_observer(
      kLowDiskSpaceMonitorNotification, nullptr, kit::dispatch::Queue::main(), [&](const kit::notify::Notification& n) {
        const auto free_bytes = n.user_info.find("freeSpace")->as_int().value_or(0);
        const auto limit = n.user_info.find("threshold")->as_int().value_or(0);
        std::printf("low disk space: %lld bytes free, threshold %lld bytes\n", static_cast<long long>(free_bytes),
                    static_cast<long long>(limit));
        // Flushed before the signal, so the line is out before the waiting side goes on.
        std::fflush(stdout);
        fired.signal();
      });
  // Started only after the observer is registered, because the first check may already fire.
  LowDiskSpaceMonitor_Start(threshold);
  // There is no time limit: the command runs until the notification arrives.
  fired.wait();
  LowDiskSpaceMonitor_Stop();
  center.remove_observer(token);
  return 0;
}

}  // namespace

std::span<const Command> host_services_commands() { return kCommands; }

}  // namespace kit_probe
