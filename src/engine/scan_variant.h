// The scanner variants: the pass is compiled once per instruction set it can use
// (the portable loop; SSE2, AVX2 or AVX-512BW compares), each into its own
// namespace, and one of them is chosen once per run, as the C library chooses its
// string functions: the widest the processor and the system support, unless
// REBYTE_SCAN in the environment names one.
#pragma once

#include "engine/pass.h"

enum class ScanVariant { Portable, Sse2, Avx2, Avx512 };
constexpr int SCAN_VARIANT_COUNT = 4;

// "portable", "sse2", "avx2", "avx512": the names REBYTE_SCAN takes.
const char* scan_variant_name(ScanVariant variant);

// Whether this build has the variant and the processor and the system can run it.
bool scan_variant_supported(ScanVariant variant);

enum class ScanChoice {
  Chosen,       // from the processor, or the one REBYTE_SCAN names
  Unknown,      // REBYTE_SCAN names no variant
  Unsupported,  // REBYTE_SCAN names one this build or this machine cannot run
};

// Decides the variant of every later pass from REBYTE_SCAN (null or empty: the
// widest supported). On Unknown or Unsupported the choice stays as it was.
ScanChoice choose_scan_variant(const char* requested);

// The variant run_pass uses: the one chosen, else the widest supported.
ScanVariant scan_variant_in_use();

// The name the supported variant's pass was compiled under, from its target
// options: the same as scan_variant_name unless the build mixed them up.
const char* scan_variant_compiled_as(ScanVariant variant);

// How many rules the variant in use finds together by its few-rules tables, none of
// them by the quad filter (few_rules_most in scan_limits.h): 64 with AVX2 or
// AVX-512BW, 16 otherwise.
int scan_few_rules_most();

// run_pass in the given variant, which must be supported (for tests).
void run_pass_in(ScanVariant variant, const PassSettings& settings, PassResult& result);
