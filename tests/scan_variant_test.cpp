// The scanner variant of the run: REBYTE_SCAN names the one every pass of this
// test program uses (the equivalence tests run once per variant, see CMakeLists).
#include "engine/scan_variant.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "engine/scan_limits.h"

namespace {

const char* requested() {
  const char* name = std::getenv("REBYTE_SCAN");
  return name != nullptr ? name : "";
}

class ForcedVariant : public testing::Environment {
 public:
  void SetUp() override {
    switch (choose_scan_variant(requested())) {
      case ScanChoice::Chosen:
        return;
      case ScanChoice::Unsupported:
        GTEST_SKIP() << "this machine cannot run the " << requested() << " scanner";
      case ScanChoice::Unknown:
        FAIL() << "REBYTE_SCAN=" << requested() << " names no scanner";
    }
  }
};

// The variant in use is the one asked for, and its pass was compiled for it.
TEST(ScanVariant, ForcedVariantIsTheOneUsed) {
  const ScanVariant in_use = scan_variant_in_use();
  if (requested()[0] != '\0') {
    EXPECT_STREQ(scan_variant_name(in_use), requested());
  }
  EXPECT_STREQ(scan_variant_compiled_as(in_use), scan_variant_name(in_use));
  const bool nibble_tables = in_use == ScanVariant::Avx2 || in_use == ScanVariant::Avx512;
  EXPECT_EQ(scan_few_rules_most(), few_rules_most(nibble_tables));
}

// Every variant is built where it can run, the portable one everywhere, and the
// default is the widest of them.
TEST(ScanVariant, EverySupportedVariantAndTheDefault) {
  EXPECT_TRUE(scan_variant_supported(ScanVariant::Portable));
  int widest = 0;
  for (int k = 0; k < SCAN_VARIANT_COUNT; ++k) {
    const auto variant = static_cast<ScanVariant>(k);
    if (!scan_variant_supported(variant)) continue;
    widest = k;
    EXPECT_STREQ(scan_variant_compiled_as(variant), scan_variant_name(variant));
  }
  const ScanVariant forced = scan_variant_in_use();
  ASSERT_EQ(choose_scan_variant(nullptr), ScanChoice::Chosen);
  EXPECT_EQ(static_cast<int>(scan_variant_in_use()), widest);
  EXPECT_EQ(choose_scan_variant("avx1024"), ScanChoice::Unknown);
  EXPECT_EQ(choose_scan_variant("AVX2"), ScanChoice::Unknown);
  EXPECT_EQ(static_cast<int>(scan_variant_in_use()), widest);  // a refused name changes nothing
  ASSERT_EQ(choose_scan_variant(scan_variant_name(forced)), ScanChoice::Chosen);
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testing::AddGlobalTestEnvironment(new ForcedVariant);
  return RUN_ALL_TESTS();
}
