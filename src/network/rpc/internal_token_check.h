#pragma once
// The dispatcher's check of the internal service token on internal services (RaftService,
// MetadataRaftService, Tollwen and a data node's Corvane).
#include "auth/internal_token.h"
#include "network/rpc/server.h"

namespace corvane::rpc {

// A check that accepts a call only with a valid "x-corvane-internal-token" signed with `keys`.
// A refused call gets UNAUTHENTICATED without the reason (which is logged at debug level,
// never the token itself).
InternalTokenCheck make_internal_token_check(auth::InternalTokenKeys keys);

// The check for CORVANE_INTERNAL_SECRET, or an empty function when the secret is unset (the
// server then warns at start-up when it binds a non-loopback address).
InternalTokenCheck internal_token_check_from_env();

}  // namespace corvane::rpc
