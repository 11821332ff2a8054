// The platform's native joint decoder, asked by joint_viterbi on every call: the
// Windows bindings' decoder library when one is loaded, else none.
#include "tb/decoding.h"
#include "tb/quick_decode.h"

namespace tb::decoding {

namespace {

// Hands joint_viterbi's arguments to the library binding unchanged.
class LibraryDecoder final : public NativeRhythmDecoder {
 public:
  explicit LibraryDecoder(const quick_decode::NativeDecoder& library) : library_(library) {}
  std::optional<std::vector<std::int32_t>> rhythm(const Tensor& observations, const joint::StateTable& states,
                                                  std::span<const joint::TransitionGroup> groups) override {
    return library_.rhythm(observations, states, groups);
  }

 private:
  const quick_decode::NativeDecoder& library_;
};

}  // namespace

NativeRhythmDecoder* platform_native_decoder() {
  const quick_decode::NativeDecoder* library = quick_decode::decoder();
  if (!library) return nullptr;
  // decoder() answers one object for the life of the process.
  static LibraryDecoder decoder(*library);
  return &decoder;
}

}  // namespace tb::decoding
