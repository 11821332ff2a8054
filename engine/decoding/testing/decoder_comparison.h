#pragma once
// The binding's tests through the test library: joint_viterbi with the library as its
// native decoder, against joint_viterbi decoding itself.
#include <gtest/gtest.h>

#include "tb/decoding.h"
#include "tb/quick_decode.h"
#include "tb/rhythm_synthetic.h"

namespace tb::quick_decode::test_support {

// Hands joint_viterbi's arguments to a binding, counting the paths it answered.
class Adapter final : public decoding::NativeRhythmDecoder {
 public:
  explicit Adapter(const NativeDecoder& d) : d_(d) {}
  std::optional<std::vector<std::int32_t>> rhythm(const Tensor& o, const joint::StateTable& s,
                                                  std::span<const joint::TransitionGroup> g) override {
    auto path = d_.rhythm(o, s, g);
    answered += path.has_value();
    return path;
  }
  int answered = 0;

 private:
  const NativeDecoder& d_;
};

inline const NativeDecoder& test_library() {
  static const NativeDecoder d(TBDECODE_TEST);
  return d;
}

inline std::vector<std::int32_t> through_library(const Tensor& obs, const joint::FlatJointSpace& space) {
  Adapter relay(test_library());
  auto path = decoding::joint_viterbi(obs, space.states, space.groups, [&] { return &relay; });
  EXPECT_EQ(relay.answered, 1);
  return path;
}

inline std::vector<std::int32_t> own(const Tensor& obs, const joint::FlatJointSpace& space) {
  return decoding::joint_viterbi(obs, space.states, space.groups, nullptr);
}

// The decoders' benchmark activations (a pulse train), cut to `frames`, on the space
// the rhythm decoding builds for them: the library's path equals the own decoder's.
inline void expect_song_decoded_alike(std::size_t frames) {
  decoding::synthetic::PulseTrain song;
  song.frames = frames;
  const Tensor obs = decoding::rhythm_observations(decoding::synthetic::rhythm_activations(song));
  const std::vector<decoding::Pattern> patterns = {{3, 4}, {4, 4}};
  const auto space = decoding::joint_graph(33, 75, patterns);
  EXPECT_EQ(through_library(obs, space), own(obs, space));
}

}  // namespace tb::quick_decode::test_support
