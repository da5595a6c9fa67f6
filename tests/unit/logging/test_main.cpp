#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "logging/logging.h"

int main(int argc, char** argv) {
  // Fixed local time for the format tests.
  setenv("TZ", "UTC", 1);
  tzset();
  logging::Init(argv[0]);
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  return RUN_ALL_TESTS();
}
