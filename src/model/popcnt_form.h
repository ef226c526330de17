// Whether this build has a form of the chain store's code compiled for the
// processor's population-count instruction (x86, where the baseline lacks
// it; chosen at run time by the processor), and the attribute that compiles
// a function for it. Elsewhere the baseline has the instruction, or the
// portable build wants no such path.
#ifndef TUVIK_MODEL_POPCNT_FORM_H_
#define TUVIK_MODEL_POPCNT_FORM_H_

#if (defined(__x86_64__) || defined(__i386__)) && !defined(TUVIK_PORTABLE) && \
    !defined(__POPCNT__)
#define TUVIK_POPCNT_FORM 1
#define TUVIK_TARGET_POPCNT [[gnu::target("popcnt")]]
#else
#define TUVIK_POPCNT_FORM 0
#define TUVIK_TARGET_POPCNT
#endif

namespace tuvik::model {

// True where the form exists and the processor runs it.
inline bool PopcntFormRuns() {
#if TUVIK_POPCNT_FORM
  return __builtin_cpu_supports("popcnt");
#else
  return false;
#endif
}

}  // namespace tuvik::model

#endif  // TUVIK_MODEL_POPCNT_FORM_H_
