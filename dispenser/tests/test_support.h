// The shared test parts, under the names the dispenser's tests use.
#pragma once

#include "tests/support/main_loop.h"
#include "tests/support/pty_pair.h"
#include "tests/support/temp_dir.h"

namespace corvent::dispenser {
namespace test_support = corvent::testing;
}  // namespace corvent::dispenser
