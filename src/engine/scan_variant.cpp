#include "engine/scan_variant.h"

#include <cstring>

// Each variant's pass, built from the same source with its own target options.
namespace scan_portable {
void run_pass(const PassSettings& settings, PassResult& result);
const char* compiled_scan_variant();
int few_rules_most();
}  // namespace scan_portable
#if defined(REBYTE_X86_VARIANTS)
namespace scan_sse2 {
void run_pass(const PassSettings& settings, PassResult& result);
const char* compiled_scan_variant();
int few_rules_most();
}  // namespace scan_sse2
namespace scan_avx2 {
void run_pass(const PassSettings& settings, PassResult& result);
const char* compiled_scan_variant();
int few_rules_most();
}  // namespace scan_avx2
namespace scan_avx512 {
void run_pass(const PassSettings& settings, PassResult& result);
const char* compiled_scan_variant();
int few_rules_most();
}  // namespace scan_avx512
#endif

namespace {

using PassFunction = void (*)(const PassSettings&, PassResult&);

struct Variant {
  const char* name;
  PassFunction pass;             // null where this build lacks it
  const char* (*compiled_as)();  // what the pass's own file says it was compiled as
  int (*few_rules_most)();       // its scanner's FEW_RULES_MOST
};

constexpr Variant variants[SCAN_VARIANT_COUNT] = {
    {"portable", scan_portable::run_pass, scan_portable::compiled_scan_variant,
     scan_portable::few_rules_most},
#if defined(REBYTE_X86_VARIANTS)
    {"sse2", scan_sse2::run_pass, scan_sse2::compiled_scan_variant, scan_sse2::few_rules_most},
    {"avx2", scan_avx2::run_pass, scan_avx2::compiled_scan_variant, scan_avx2::few_rules_most},
    {"avx512", scan_avx512::run_pass, scan_avx512::compiled_scan_variant,
     scan_avx512::few_rules_most},
#else
    {"sse2", nullptr, nullptr, nullptr},
    {"avx2", nullptr, nullptr, nullptr},
    {"avx512", nullptr, nullptr, nullptr},
#endif
};

const Variant& variant_of(ScanVariant variant) {
  return variants[static_cast<int>(variant)];
}

// What the processor reports. The compiler's __builtin_cpu_supports (libgcc and
// compiler-rt alike) counts AVX and AVX-512 features only when XGETBV shows that
// the system saves the YMM, and the opmask and ZMM, registers on a switch.
// The AVX2 and AVX-512 builds may use BMI1 and BMI2 (tzcnt, shlx), which every
// processor with AVX2 has but a virtual machine might hide.
bool processor_runs(ScanVariant variant) {
#if defined(REBYTE_X86_VARIANTS)
  __builtin_cpu_init();
  const bool bmi = __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  switch (variant) {
    case ScanVariant::Portable:
      return true;
    case ScanVariant::Sse2:
      return __builtin_cpu_supports("sse2");
    case ScanVariant::Avx2:
      return bmi && __builtin_cpu_supports("avx2");
    case ScanVariant::Avx512:
      return bmi && __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw");
  }
  return false;
#else
  return variant == ScanVariant::Portable;
#endif
}

ScanVariant widest_supported() {
  for (int k = SCAN_VARIANT_COUNT - 1; k > 0; --k) {
    if (scan_variant_supported(static_cast<ScanVariant>(k))) return static_cast<ScanVariant>(k);
  }
  return ScanVariant::Portable;
}

bool chosen = false;
ScanVariant in_use = ScanVariant::Portable;

}  // namespace

const char* scan_variant_name(ScanVariant variant) {
  return variant_of(variant).name;
}

bool scan_variant_supported(ScanVariant variant) {
  return variant_of(variant).pass != nullptr && processor_runs(variant);
}

ScanChoice choose_scan_variant(const char* requested) {
  if (requested == nullptr || requested[0] == '\0') {
    in_use = widest_supported();
    chosen = true;
    return ScanChoice::Chosen;
  }
  for (int k = 0; k < SCAN_VARIANT_COUNT; ++k) {
    const auto variant = static_cast<ScanVariant>(k);
    if (std::strcmp(requested, scan_variant_name(variant)) != 0) continue;
    if (!scan_variant_supported(variant)) return ScanChoice::Unsupported;
    in_use = variant;
    chosen = true;
    return ScanChoice::Chosen;
  }
  return ScanChoice::Unknown;
}

ScanVariant scan_variant_in_use() {
  if (!chosen) choose_scan_variant(nullptr);
  return in_use;
}

const char* scan_variant_compiled_as(ScanVariant variant) {
  return variant_of(variant).compiled_as();
}

int scan_few_rules_most() {
  return variant_of(scan_variant_in_use()).few_rules_most();
}

void run_pass_in(ScanVariant variant, const PassSettings& settings, PassResult& result) {
  variant_of(variant).pass(settings, result);
}

void run_pass(const PassSettings& settings, PassResult& result) {
  run_pass_in(scan_variant_in_use(), settings, result);
}
