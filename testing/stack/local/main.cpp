// run_local: the local stack of scripts/run-local, which installs and builds, then hands over.
//
//   run_local --root SOURCE_DIR --build BUILD_DIR [--once] [--limit SECONDS]
//
// It starts on 127.0.0.1, under one temporary directory: MariaDB with dev/schema.sql and
// dev/sample-data.sql, Redis, the Kafka test broker with the push topic, the fake configuration
// service serving dev/pushworker.yaml.in with the generated addresses and passwords filled in,
// and the fake VelPush service as a sandbox. It writes the pack file dev/getui_local.yaml into
// the worker's working directory, starts pushworker, produces the requests of dev/requests/
// with kcat and prints what came through: the pushes from the fake's own record, the relay
// record from Redis, the marked subscriptions from MariaDB. Every child runs in a session of
// its own, so Ctrl-C reaches only this process, which stops the worker with SIGTERM, then the
// services, newest first, and removes the directory. After a failure the logs are kept in
// BUILD_DIR/local-logs/.
//
// The files of this folder: args (the command line), signals (Ctrl-C between and during the
// steps), console (what the terminal shows), samples (what the sample requests must produce),
// local_stack.h (the run's state), steps (starting each part and waiting for the results),
// summary (what came through), stop (stopping everything and keeping the logs).
#include <unistd.h>

#include "testing/stack/local/args.h"
#include "testing/stack/local/console.h"
#include "testing/stack/local/local_stack.h"
#include "testing/stack/local/signals.h"

int main(int argc, char** argv) {
  const auto args = local::ParseArgs(argc, argv);
  if (!args) return 2;
  if (::isatty(STDOUT_FILENO)) local::UseColors();
  local::BlockStopSignals();
  local::LocalStack stack(*args);
  return stack.Run();
}
