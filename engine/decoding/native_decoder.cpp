// The platform's native joint decoder, asked by joint_viterbi on every call. Only the
// Windows bindings have one (the optional decoder library next to the module); they
// answer their process-wide decoder object here. Elsewhere there is none.
#include "tb/decoding.h"

namespace tb::decoding {

NativeRhythmDecoder* platform_native_decoder() { return nullptr; }

}  // namespace tb::decoding
