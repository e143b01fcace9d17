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
#   svc_stop_all      stops them, newest first; safe to call more than once
#
# The variables come through a file of mode 0600 in DIR, never a command line. The tool also
# stops the services when the script that started it is gone.

svc_pid=""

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
  [[ -n $svc_pid ]] || return 0
  kill -TERM "$svc_pid" 2>/dev/null || true
  wait "$svc_pid" 2>/dev/null || true
  svc_pid=""
}
