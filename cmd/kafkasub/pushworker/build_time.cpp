// The build's time, in a file of its own so that a new time compiles only this file again.
#include "cmd/kafkasub/pushworker/entry.h"

namespace entry {

const std::string_view BuildTime = PW_BUILD_TIME;

}  // namespace entry
