// An assertion for test coroutines: gtest's ASSERT_* return from a function, which a coroutine cannot do.
#pragma once

#include <gtest/gtest.h>

// Fails the test and leaves the coroutine when `cond` does not hold.
#define CO_ASSERT(cond)                  \
  do {                                   \
    if (!(cond)) {                       \
      ADD_FAILURE() << "failed: " #cond; \
      co_return;                         \
    }                                    \
  } while (0)
