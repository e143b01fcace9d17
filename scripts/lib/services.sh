# shellcheck shell=bash
# The shared test services for the scripts: MariaDB, Redis and the Kafka broker tool on
# loopback, started and stopped by testing/stack/services.cpp (the same library that the tests,
# the benchmarks and scripts/run-local start their services with). Sourced by scripts/test,
# scripts/bench and scripts/soak (bash; works with or without set -euo pipefail).
#
#   svc_start DIR BUILD [--brokers N] [--topic NAME:PARTITIONS]...
#                     starts them under DIR with BUILD's test_services and kafka_broker, and
#                     exports PW_TEST_MYSQL_HOST/PORT/USER/PASSWORD/DB (and PW_TEST_MYSQL_SOCKET,
#                     for the mariadb client as the administrator), PW_TEST_REDIS_ADDR/PASSWORD,
#                     PW_TEST_KAFKA_BROKERS and PW_TEST_KAFKA_CONTROL (the broker's FIFO)
#   svc_stop_all      stops them, newest first, after any process given to svc_track; safe
#                     to call more than once
#
# For scripts that run processes of their own beside them (tests/package_test.sh):
#   svc_track PID NAME          svc_stop_all stops PID too (before the services, newest first)
#   svc_wait NAME PID LOG TIMEOUT CHECK...
#                               waits until CHECK succeeds while PID runs: 0 when ready, 1 when
#                               PID died, 2 on time-out
#   svc_stop_pid PID NAME [LIMIT]  SIGTERM, then SIGKILL after LIMIT seconds (default 30)
#   svc_alive PID               true while PID runs (a zombie does not count)
#   svc_free_port               a TCP port on 127.0.0.1 that is free now
#
# The variables come through a file of mode 0600 in DIR, never a command line. The tool also
# stops the services when the script that started it is gone.

svc_pid=""
SVC_PIDS=()
SVC_NAMES=()

svc_free_port() {
  python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()'
}

svc_alive() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ -n $state && $state != Z* ]]
}

svc_track() {
  SVC_PIDS+=("$1")
  SVC_NAMES+=("$2")
}

svc_wait() {
  # NAME and LOG name the service for the caller's messages.
  local pid=$2 timeout=$4
  shift 4
  local deadline=$((SECONDS + timeout))
  while ((SECONDS < deadline)); do
    if ! svc_alive "$pid"; then
      wait "$pid" 2>/dev/null || true
      return 1
    fi
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  return 2
}

svc_stop_pid() {
  local pid=$1 name=$2 limit=${3:-30}
  if svc_alive "$pid"; then
    kill -TERM "$pid" 2>/dev/null || true
    local deadline=$((SECONDS + limit))
    while svc_alive "$pid" && ((SECONDS < deadline)); do sleep 0.1; done
    if svc_alive "$pid"; then
      echo "services: $name (pid $pid) did not stop within ${limit} s; killing it" >&2
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  wait "$pid" 2>/dev/null || true
}

svc_start() {
  local dir=$1 build=$2
  shift 2
  local env=$dir/services.env tool=$build/testing/stack/test_services
  if [[ ! -x $tool ]]; then
    echo "services: $tool is missing; build the test_services target first" >&2
    return 1
  fi
  mkdir -p "$dir"
  chmod 700 "$dir"
  rm -f "$env"
  "$tool" --dir "$dir" --env-file "$env" --kafka-broker "$build/testing/kafka_broker" "$@" \
    </dev/null &
  svc_pid=$!
  local deadline=$((SECONDS + 600))
  while [[ ! -s $env ]]; do
    if ! kill -0 "$svc_pid" 2>/dev/null || ((SECONDS >= deadline)); then
      svc_stop_all
      echo "services: the test services did not start (the reason is above; logs under $dir)" >&2
      return 1
    fi
    sleep 0.2
  done
  # shellcheck disable=SC1090  # written by the tool
  source "$env"
}

svc_stop_all() {
  local i
  for ((i = ${#SVC_PIDS[@]} - 1; i >= 0; i--)); do
    svc_stop_pid "${SVC_PIDS[i]}" "${SVC_NAMES[i]}"
  done
  SVC_PIDS=()
  SVC_NAMES=()
  [[ -n $svc_pid ]] || return 0
  kill -TERM "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
  svc_pid=""
}
