// GoogleTest, and expectations about Common::Error that show the whole chain when they fail.
#pragma once

#include <gtest/gtest.h>

#include "common/file_error.h"
#include "common/text.h"
#include "support/data.h"

inline testing::AssertionResult HasCode(const Common::Error& error, Common::ErrorCode code) {
  if (error.Is(code)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "expected " << Utf16ToUtf8(FormatHex(code.value)) << ", got: " << Describe(error);
}

// What `action` throws; success when it throws nothing.
template <class Action>
Common::Error ErrorThrownBy(Action&& action) {
  try {
    action();
  } catch (const Common::Error& error) {
    return error;
  }
  return {};
}

#define EXPECT_CODE(error, code) EXPECT_TRUE(HasCode(error, code))
#define EXPECT_OK(error) EXPECT_TRUE(HasCode(error, 0))
#define ASSERT_OK(error) ASSERT_TRUE(HasCode(error, 0))
#define EXPECT_THROWS_CODE(statement, code) EXPECT_CODE(ErrorThrownBy([&] { statement; }), code)

// Runs an operation of a directory and expects its outcome.
#define EXPECT_OUTCOME(directory, operation, code) \
  EXPECT_CODE(((directory)->operation, (directory)->GetError()), code)
