// The whole benchmark song (24,000 frames) through the test library: slow under the
// sanitizers, so outside the default test run.
#include "testing/decoder_comparison.h"

namespace tb::quick_decode::test_support {
namespace {

TEST(NativeDecoder, DecodesTheWholeBenchmarkSongLikeTheOwnDecoder) { expect_song_decoded_alike(24000); }

}  // namespace
}  // namespace tb::quick_decode::test_support
