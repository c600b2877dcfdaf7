// The loopback client and listener of testkit/, under the names the tests use.
#pragma once

#include "testkit/loopback_client.h"

namespace corvent::testing {

using testkit::Exchange;
using testkit::kGenerousWait;
using testkit::LoopbackClient;
using testkit::LoopbackListener;
using testkit::Received;

}  // namespace corvent::testing
