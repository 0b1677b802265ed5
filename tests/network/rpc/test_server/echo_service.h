#pragma once
// The echo services the RPC layer's tests serve.
#include <memory>

#include "network/rpc/server.h"

namespace corvane::rpc::testing {

// corvane.rpctest.Echo: Unary (waits delay_ms, fails with fail_code, echoes text/score/pad),
// ServerStream (`repeat` items, delay_ms apart), ClientStream (joins the texts).
std::shared_ptr<ServiceTable> make_echo_service(MessageLimits limits, bool internal = false);
// corvane.rpctest.Side: Unary echoes the text.
std::shared_ptr<ServiceTable> make_side_service(MessageLimits limits, bool internal = false);

}  // namespace corvane::rpc::testing
