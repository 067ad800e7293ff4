// The main function of every test program. GoogleTest cannot describe a thrown Common::Error, so
// an exception that leaves a test ends the program here, with its text.
#include <gtest/gtest.h>

#include <cstdio>

#include "support/data.h"

namespace {

int Report(const std::string& exception) {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  std::printf("[  FAILED  ] %s.%s threw %s\n", test ? test->test_suite_name() : "",
              test ? test->name() : "", exception.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  GTEST_FLAG_SET(catch_exceptions, false);
  testing::InitGoogleTest(&argc, argv);
  try {
    return RUN_ALL_TESTS();
  } catch (const Common::Error& error) {
    return Report(Describe(error));
  } catch (const std::exception& exception) {
    return Report(exception.what());
  }
}
