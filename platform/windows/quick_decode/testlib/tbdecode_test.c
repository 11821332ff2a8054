/* A stand-in for the outside joint decoder library, for the binding's tests: the
 * joint Viterbi recursion over the flat arrays, in single precision, first maximum
 * on ties, like the rhythm decoder's own. Variants built from this file:
 *   TBDECODE_VERSION=n       reports interface version n
 *   TBDECODE_WITHOUT_PATH    exports no tb_joint_path
 *   TBDECODE_STRAY_PATH      ends the path on a state outside the table */
#include <stdint.h>

#if defined(_WIN32)
#define TB_EXPORT __declspec(dllexport)
#else
#define TB_EXPORT __attribute__((visibility("default")))
#endif

#ifndef TBDECODE_VERSION
#define TBDECODE_VERSION 1
#endif

TB_EXPORT int32_t tb_decoder_version(void) { return TBDECODE_VERSION; }

#ifndef TBDECODE_WITHOUT_PATH
TB_EXPORT void tb_joint_path(int32_t frames, int32_t count, int32_t destinations, int32_t groups,
                             const float* observations, const int32_t* labels, const int32_t* source,
                             const int32_t* dest, const int32_t* so, const int32_t* do_, const int64_t* wo,
                             const float* weights, const int32_t* lookup, float* previous, float* current,
                             int32_t* back, int32_t* path) {
  for (int32_t t = 0; t < frames; ++t) {
    const float* o = observations + 3 * (int64_t)t;
    /* Inside a beat a state is entered from the one before it. */
    for (int32_t s = 1; s < count; ++s) current[s] = previous[s - 1] + o[labels[s]];
    /* A beat start is entered from the best source of its group. */
    for (int32_t g = 0; g < groups; ++g) {
      const int32_t ns = so[g + 1] - so[g];
      const float* block = weights + wo[g];
      for (int32_t k = do_[g]; k < do_[g + 1]; ++k) {
        const int32_t j = k - do_[g];
        const float seen = o[labels[dest[k]]];
        float best = (previous[source[so[g]]] + seen) + block[(int64_t)j * ns];
        int32_t arg = 0;
        for (int32_t i = 1; i < ns; ++i) {
          const float score = (previous[source[so[g] + i]] + seen) + block[(int64_t)j * ns + i];
          if (score > best) {
            best = score;
            arg = i;
          }
        }
        current[dest[k]] = best;
        back[(int64_t)t * destinations + k] = source[so[g] + arg];
      }
    }
    float* swap = previous;
    previous = current;
    current = swap;
  }
  int32_t state = 0;
  for (int32_t s = 1; s < count; ++s)
    if (previous[s] > previous[state]) state = s;
  for (int32_t t = frames - 1; t >= 0; --t) {
    path[t] = state;
    state = lookup[state] >= 0 ? back[(int64_t)t * destinations + lookup[state]] : state - 1;
  }
#ifdef TBDECODE_STRAY_PATH
  path[frames - 1] = count;
#endif
}
#endif
