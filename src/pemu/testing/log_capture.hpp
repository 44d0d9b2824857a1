// The multi-target log capture, which lives in base/testing; its old names here for the endpoint's tests.
#pragma once

#include "base/testing/log_capture.hpp"

namespace pemu::testing {

using base::testing::LogCapture;
using base::testing::LogRecord;

}  // namespace pemu::testing
