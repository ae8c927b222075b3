// Every test binary enters its own private mount namespace before gtest
// starts, so that each test can put the virtual GPU at the real paths.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "sandbox.h"

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing |= std::string(argv[i]) == "--gtest_list_tests";
  try {
    if (!listing) qvnsim::enter_private_namespace();
  } catch (const std::exception& e) {
    fprintf(stderr, "cannot start the virtual GPU: %s\n", e.what());
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
