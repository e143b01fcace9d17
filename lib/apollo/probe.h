// A plain look at what the service answers for one namespace, for telling the operator why a
// start found no settings: the service unreachable, or answering 404 for the app, cluster or
// namespace asked for.
#pragma once

#include <chrono>
#include <string>

#include "lib/apollo/apollo.h"
#include "lib/record/error.h"

namespace apollo {

// The HTTP status of a fetch of ns (no release key) from the service conf names, within
// timeout; a transport failure is an error naming the URL and the cause.
record::Result<long> NamespaceStatus(const Conf& conf, const std::string& ns,
                                     std::chrono::milliseconds timeout);

}  // namespace apollo
