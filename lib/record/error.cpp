#include "lib/record/error.h"

#include <cstdio>
#include <cstdlib>

namespace record::detail {

void ValueOfFailedResult(const Error& err) {
  std::fprintf(stderr, "record::Result: value read of a result that holds the error: %s\n",
               err.text().c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace record::detail
