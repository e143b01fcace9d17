#!/usr/bin/env bash
# The Debian package on this machine, as root: builds it from the binaries of BUILD_DIR
# (scripts/package, lintian included), installs it with dpkg -i, checks its files, modes, user
# and unit (its hardening: an exposure of at most 2.0 in systemd-analyze security), runs the
# installed worker the way the unit runs it (its user, environment file, working directory,
# umask, no capabilities) against the test services until it has handled a request, checks
# that the system calls, socket families and memory mappings it used are all the unit allows,
# removes the package while the worker runs (remove stops it: SIGTERM, an orderly exit; the
# configuration and logs stay), purges it, installs it again and purges it with a worker
# running, and checks that nothing of it is left and that no purge made noise. Whatever
# happens, the trap purges the package, so the machine is left as it was found. There is no
# running systemd here: the maintainer scripts' own way of stopping the worker is what runs.
#
#   tests/package_test.sh BUILD_DIR
#
# Needs the test services of scripts/test (PW_TEST_MYSQL_*, PW_TEST_REDIS_*,
# PW_TEST_KAFKA_BROKERS). It refuses to run where pushworker is installed or its user exists:
# it would be purged.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$(cd "${1:?usage: package_test.sh BUILD_DIR}" && pwd)

fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}
step() { echo "package_test: $*"; }

((EUID == 0)) || fail "needs root (dpkg -i, the package's system user); ctest -LE package leaves it out"
for v in PW_TEST_MYSQL_PORT PW_TEST_MYSQL_DB PW_TEST_MYSQL_USER PW_TEST_MYSQL_PASSWORD \
  PW_TEST_REDIS_ADDR PW_TEST_REDIS_PASSWORD PW_TEST_KAFKA_BROKERS; do
  [[ -n ${!v:-} ]] || fail "$v is not set; scripts/test starts the services and sets it"
done

# shellcheck source-path=SCRIPTDIR/..
# shellcheck source=scripts/lib/services.sh
source "$root/scripts/lib/services.sh"

user=pushworker
unit=/lib/systemd/system/pushworker.service
envfile=/etc/default/pushworker
workdir=/var/lib/pushworker
logdir=/var/log/pushworker
# Everything the package or its scripts put on the machine.
footprint=(/usr/bin/pushworker /usr/bin/pushworker-redrive "$unit" "$envfile" /etc/pushworker "$workdir" "$logdir"
  /usr/share/doc/pushworker /usr/share/pushworker /usr/share/man/man8/pushworker.8.gz
  /usr/share/man/man1/pushworker-redrive.1.gz)

installed() { [[ $(dpkg-query -W -f='${db:Status-Status}' pushworker 2>/dev/null) == installed ]]; }
known_to_dpkg() { dpkg-query -W pushworker >/dev/null 2>&1; }

# Two runs at once on one machine (two checkouts testing) would install over each other: the
# second waits for the first. The lock is taken on dpkg's own directory, so no file is left.
exec {lock_fd}</var/lib/dpkg
flock -w 600 "$lock_fd" || fail "another package test held the lock for 10 minutes"

# A run killed outright (SIGKILL) cannot clean up: then `dpkg --purge pushworker` by hand.
if known_to_dpkg; then fail "pushworker is already known to dpkg here; this test would purge it"; fi
if getent passwd "$user" >/dev/null || getent group "$user" >/dev/null; then
  fail "the user or group $user exists already; this test would remove it"
fi
for p in "${footprint[@]}"; do [[ ! -e $p ]] || fail "$p exists already; this test would remove it"; done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/pw-package-test.XXXXXX")
chmod 700 "$tmp"
worker_pid=""
# shellcheck disable=SC2317  # run by the trap
cleanup() {
  local rc=$?
  trap - EXIT
  set +e
  if [[ -n $worker_pid ]] && svc_alive "$worker_pid"; then svc_stop_pid "$worker_pid" pushworker 30; fi
  svc_stop_all
  if known_to_dpkg; then
    dpkg --purge pushworker >"$tmp/purge-on-exit.log" 2>&1 || cat "$tmp/purge-on-exit.log" >&2
  fi
  # A purge that failed must still not leave the user behind.
  if getent passwd "$user" >/dev/null; then userdel "$user" 2>/dev/null; fi
  if getent group "$user" >/dev/null; then groupdel "$user" 2>/dev/null; fi
  if ((rc != 0)); then
    for f in "$tmp"/*.log; do
      [[ -s $f ]] || continue
      echo "---- $(basename "$f") (last lines)" >&2
      tail -n 25 "$f" >&2
    done
  fi
  rm -rf "$tmp"
  exit "$rc"
}
trap cleanup EXIT
# Stopped from outside (ctest, Ctrl-C): still purge on the way out.
trap 'exit 143' TERM
trap 'exit 130' INT HUP

# dpkg waits for no one: a package install elsewhere on the machine (scripts/install-deps)
# holds its lock for a while.
dpkg_retry() {
  local _
  for _ in $(seq 60); do
    if "$@" >"$tmp/dpkg.log" 2>&1; then return 0; fi
    grep -q 'lock' "$tmp/dpkg.log" || { cat "$tmp/dpkg.log" >&2; return 1; }
    sleep 2
  done
  cat "$tmp/dpkg.log" >&2
  return 1
}

# ---------------------------------------------------------------------------------------------
step "building the package from $build"
deb=$(PW_BUILD_DIR=$build "$root/scripts/package" "$tmp/out" 2>"$tmp/package.log" | tail -n 1) ||
  fail "scripts/package failed (lintian errors or a build failure): $(tail -n 5 "$tmp/package.log")"
[[ $(basename "$deb") =~ ^pushworker_[0-9][0-9.]*_amd64\.deb$ ]] || fail "unexpected package name: $deb"
version=$(sed -nE 's/^project\(pushworker VERSION ([0-9.]+).*/\1/p' "$root/CMakeLists.txt")
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version is not the project's $version"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in adduser librdkafka++1 libmariadb3 libhiredis0.14 libcurl4 libyaml-cpp0.7; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib: $depends"
done

step "installing $(basename "$deb")"
dpkg_retry dpkg -i "$deb" || fail "dpkg -i failed"
installed || fail "dpkg -i left pushworker not installed"

# ---------------------------------------------------------------------------------------------
step "checking the installed files"
# path, type (f/d), mode, owner:group
expected=(
  "/usr/bin/pushworker f 755 root:root"
  "/usr/bin/pushworker-redrive f 755 root:root"
  "/usr/share/man/man1/pushworker-redrive.1.gz f 644 root:root"
  "$unit f 644 root:root"
  "$envfile f 644 root:root"
  "/etc/pushworker/agollo.json.example f 644 root:root"
  "/usr/share/doc/pushworker/copyright f 644 root:root"
  "/usr/share/pushworker/prometheus/pushworker.rules.yml f 644 root:root"
  "/usr/share/pushworker/grafana/pushworker.json f 644 root:root"
  "$workdir d 750 $user:$user"
  "$logdir d 750 $user:$user"
)
for e in "${expected[@]}"; do
  read -r path type mode owner <<<"$e"
  test "-$type" "$path" || fail "$path is missing or not of type $type"
  got=$(stat -c '%a %U:%G' "$path")
  [[ $got == "$mode $owner" ]] || fail "$path is $got, expected $mode $owner"
done
conffiles=$(dpkg-query -W -f='${Conffiles}' pushworker)
for c in "$envfile" /etc/pushworker/agollo.json.example; do
  [[ $conffiles == *"$c "* ]] || fail "$c is not a conffile: $conffiles"
done
/usr/bin/pushworker-redrive --help >"$tmp/redrive-help.log" 2>&1 ||
  fail "pushworker-redrive --help failed: $(head -n 3 "$tmp/redrive-help.log")"
grep -q '^usage: pushworker-redrive ' "$tmp/redrive-help.log" || fail "pushworker-redrive --help printed no usage"
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd "$user")
((uid < 1000)) || fail "$user is not a system user (uid $uid)"
[[ $home == "$workdir" && $shell == /usr/sbin/nologin ]] || fail "$user has home $home, shell $shell"
# The unit, as systemd reads it, and with the hardening a network service carries.
systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 || fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
for line in "User=$user" "Group=$user" "WorkingDirectory=$workdir" "EnvironmentFile=-$envfile" \
  "ExecStart=/usr/bin/pushworker" ProtectSystem=strict ProtectHome=yes PrivateTmp=yes \
  NoNewPrivileges=yes "ReadWritePaths=$workdir $logdir"; do
  grep -qxF "$line" "$unit" || fail "$unit has no line $line"
done
# Hardened as far as a network worker allows.
systemd-analyze security --offline=true "$unit" >"$tmp/security.log" 2>&1 ||
  fail "systemd-analyze security: $(tail -n 5 "$tmp/security.log")"
exposure=$(sed -nE 's/.*Overall exposure level for [^:]*: ([0-9.]+) .*/\1/p' "$tmp/security.log")
[[ -n $exposure ]] || fail "systemd-analyze security gave no exposure: $(tail -n 3 "$tmp/security.log")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }' ||
  fail "the unit's exposure is $exposure, more than 2.0: $(grep '✗' "$tmp/security.log")"
step "the unit's exposure: $exposure"
# Installed, not started and not enabled.
if pgrep -u "$user" >/dev/null; then fail "something runs as $user right after the install"; fi
[[ ! -e /etc/systemd/system/multi-user.target.wants/pushworker.service ]] ||
  fail "the install enabled the service"

# ---------------------------------------------------------------------------------------------
step "starting the fake configuration service and the VelPush sandbox"
topic=pkgtest-$$-$RANDOM
group=pkgtest-$$-$RANDOM
brand_tag=local
namespace=pushworker.yaml
broker_list=""
IFS=, read -ra items <<<"$PW_TEST_KAFKA_BROKERS"
for b in "${items[@]}"; do broker_list+="${broker_list:+, }\"$b\""; done
text=$(<"$root/dev/pushworker.yaml.in")
text=${text//@MYSQL_HOST@/"127.0.0.1:$PW_TEST_MYSQL_PORT"}
text=${text//@MYSQL_DATABASE@/"$PW_TEST_MYSQL_DB"}
text=${text//@MYSQL_USER@/"$PW_TEST_MYSQL_USER"}
text=${text//@MYSQL_PASSWORD@/"$PW_TEST_MYSQL_PASSWORD"}
text=${text//@REDIS_ADDR@/"$PW_TEST_REDIS_ADDR"}
text=${text//@REDIS_PASSWORD@/"$PW_TEST_REDIS_PASSWORD"}
text=${text//@KAFKA_BROKERS@/"$broker_list"}
text=${text//@KAFKA_GROUP@/"$group"}
text=${text//@KAFKA_TOPIC@/"$topic"}
text=${text//@KAFKA_DEADLETTER_TOPIC@/}
# The log goes where the unit lets the worker write.
text=$(sed -E "s|^  dir: \"log\"|  dir: \"$logdir\"|" <<<"$text")
grep -qE "^  dir: \"$logdir\"" <<<"$text" || fail "dev/pushworker.yaml.in has no log dir line to replace"
(umask 077 && printf '%s\n' "$text" >"$tmp/$namespace")
unset text

start_fake() { # NAME PORTFILE LOG CMD...: sets fake_port
  local name=$1 port_file=$2 log=$3 rc=0
  shift 3
  "$@" </dev/null >"$log" 2>&1 &
  local pid=$!
  svc_wait "$name" "$pid" "$log" 60 test -s "$port_file" || rc=$?
  ((rc == 0)) || fail "$name did not start (see $log)"
  svc_track "$pid" "$name"
  fake_port=$(<"$port_file")
}
start_fake "fake configuration service" "$tmp/apollo.port" "$tmp/fake_apollo.log" \
  "$build/testing/fakeapollo/fake_apollo" --host 127.0.0.1 --port-file "$tmp/apollo.port" \
  --app-id pushworker --cluster default --namespace "$namespace=$tmp/$namespace"
apollo_addr=127.0.0.1:$fake_port
start_fake "VelPush sandbox" "$tmp/velpush.port" "$tmp/fake_velpush.log" \
  "$build/testing/fakevelpush/fake_velpush" --sandbox --port-file "$tmp/velpush.port"
velpush_endpoint=http://127.0.0.1:$fake_port
metrics_addr=127.0.0.1:$(svc_free_port)

# This site's values, where an operator puts them.
site_settings() {
  cat <<EOF
agollo_appid=pushworker
agollo_cluster=default
agollo_namespaces=$namespace
agollo_ip=$apollo_addr
VELPUSH_ENDPOINT=$velpush_endpoint
PUSHWORKER_METRICS_ADDR=$metrics_addr
EOF
}
site_settings >>"$envfile"
install -o "$user" -g "$user" -m 0600 "$root/dev/getui_local.yaml" "$workdir/getui_$brand_tag.yaml"

# ---------------------------------------------------------------------------------------------
step "running the installed worker the way its unit does"
# What the unit says: its user, group, working directory, umask, command and environment
# (Environment= lines first, the environment file over them), nothing else inherited.
unit_value() { sed -nE "s/^$1=(.*)/\1/p" "$unit" | tail -n 1; }
run_user=$(unit_value User)
run_group=$(unit_value Group)
run_dir=$(unit_value WorkingDirectory)
run_umask=$(unit_value UMask)
exec_start=$(unit_value ExecStart)
env_file=$(unit_value EnvironmentFile)
env_file=${env_file#-}
run_env=(PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8)
while IFS= read -r assignment; do
  run_env+=("$assignment")
done < <(sed -nE 's/^Environment=(.*)/\1/p' "$unit")
while IFS= read -r line; do
  [[ $line =~ ^[[:space:]]*(#|$) ]] && continue
  [[ $line =~ ^[A-Za-z_][A-Za-z0-9_]*= ]] || fail "$env_file has a line systemd would not read: $line"
  run_env+=("$line")
done <"$env_file"
# No capabilities, as CapabilityBoundingSet= leaves it. ARGS go before the worker's command
# (a tracer); the worker's output goes to $tmp/stdout.log and $tmp/stderr.log.
start_worker() { # [TRACER ARGS...]: sets worker_pid
  (
    cd "$run_dir"
    umask "$run_umask"
    exec "$@" setpriv --reuid="$run_user" --regid="$run_group" --init-groups --no-new-privs \
      --bounding-set=-all --inh-caps=-all \
      env -i "${run_env[@]}" "$exec_start"
  ) </dev/null >"$tmp/stdout.log" 2>"$tmp/stderr.log" &
  worker_pid=$!
}
# Traced, so the system calls it makes can be held against the unit's filter.
start_worker strace -f -qq -o "$tmp/syscalls.trace"

http_get() { # PATH: prints "STATUS BODY"
  python3 - "http://$metrics_addr$1" <<'PY'
import sys, urllib.request, urllib.error
try:
    with urllib.request.urlopen(sys.argv[1], timeout=5) as r:
        print(r.status, r.read().decode())
except urllib.error.HTTPError as e:
    print(e.code, e.read().decode())
except Exception as e:
    print(-1, e)
PY
}
wait_for() { # WHAT LIMIT COMMAND...
  local what=$1 limit=$2
  shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    svc_alive "$worker_pid" || fail "the worker exited while waiting for $what"
    ((SECONDS < deadline)) || fail "no $what within $limit s"
    sleep 0.3
  done
}
ready() { [[ $(http_get /readyz) == "200 ready"* ]]; }
wait_for "readiness on http://$metrics_addr/readyz" 90 ready
pgrep -u "$user" -x pushworker >/dev/null || fail "the worker does not run as $user"
# The banner: the package's version and the time of the build, as date(1) writes it.
banner=$(head -n 2 "$tmp/stdout.log")
banner_re="^Version: ${version//./\\.}"$'\n'"BuildTime: [A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} UTC [0-9]{4}$"
[[ $banner =~ $banner_re ]] ||
  fail "the banner does not tell version $version and a build time: $banner"
[[ $banner != *"Wed Mar  2 20:44:41 CST 2022"* ]] || fail "the banner tells the fixed build time of old"

step "producing a broadcast request on $topic"
printf '%s\n' '{"push_to_all":true,"push_to_all_data":["1001-0"]}' |
  timeout 60 kcat -P -b "$PW_TEST_KAFKA_BROKERS" -t "$topic" -p 0 -X message.timeout.ms=30000 \
    >"$tmp/kcat.log" 2>&1 || fail "kcat could not produce the request"
pushed() { grep -q '^\[fake_velpush\] app=local-app-1001 kind=all' "$tmp/fake_velpush.log"; }
wait_for "broadcast push at the VelPush sandbox" 90 pushed
handled() { http_get /metrics | grep -qE '^pushworker_requests_total\{outcome="broadcast"\} 1$'; }
wait_for "broadcast counted as handled" 30 handled

# ---------------------------------------------------------------------------------------------
step "removing the package while the worker runs: remove stops it in order"
dpkg_retry dpkg --remove pushworker || fail "dpkg --remove failed"
grep -q "pushworker: stopping the running worker (pid [0-9]*) with SIGTERM" "$tmp/dpkg.log" ||
  fail "dpkg --remove did not say it stopped the worker: $(cat "$tmp/dpkg.log")"
if svc_alive "$worker_pid"; then fail "the worker still runs after dpkg --remove"; fi
status=0
wait "$worker_pid" || status=$?
worker_pid=""
((status == 0)) || fail "the worker exited with status $status when remove stopped it"
grep -q 'Waitgroup all kafka done' "$tmp/stderr.log" || fail "no orderly shutdown lines on standard error"
[[ ! -e /usr/bin/pushworker && ! -e $unit ]] || fail "dpkg --remove left the binary or the unit"

# What the worker wrote: its day file, owned by it with the unit's umask, and nothing outside
# the paths the unit makes writable.
shopt -s nullglob
logs=("$logdir"/pushworker-*.log)
((${#logs[@]} == 1)) || fail "expected one day file in $logdir, found ${#logs[@]}"
[[ $(stat -c '%a %U' "${logs[0]}") == "640 $user" ]] || fail "${logs[0]} is $(stat -c '%a %U' "${logs[0]}")"
stray=$(find /etc /var /usr /opt /srv /tmp /root /home -xdev -user "$user" \
  -not -path "$workdir" -not -path "$workdir/*" -not -path "$logdir" -not -path "$logdir/*" \
  2>/dev/null || true)
[[ -z $stray ]] || fail "the worker's user owns files outside $workdir and $logdir: $stray"

# ---------------------------------------------------------------------------------------------
step "checking what the worker asked of the system against what the unit allows"
python3 "$root/tests/package_syscalls.py" "$tmp/syscalls.trace" "$exec_start" >"$tmp/syscalls.log" 2>&1 ||
  fail "$(cat "$tmp/syscalls.log")"
step "$(tail -n 1 "$tmp/syscalls.log")"

step "after the remove: the configuration, the working directory and the logs stay"
for p in "$envfile" "$workdir/getui_$brand_tag.yaml" "${logs[0]}"; do
  [[ -e $p ]] || fail "dpkg --remove deleted $p"
done
getent passwd "$user" >/dev/null || fail "dpkg --remove deleted the user $user"

# A purge that works says nothing of its own beyond dpkg's progress lines.
quiet_purge() { # WHEN
  dpkg_retry dpkg --purge pushworker || fail "dpkg --purge failed $1"
  noise=$(grep -vE '^\(Reading database|^Removing pushworker|^Purging configuration files for pushworker|^Processing triggers for |^pushworker: stopping the running worker' "$tmp/dpkg.log" || true)
  [[ -z $noise ]] || fail "dpkg --purge $1 said more than it should: $noise"
  if known_to_dpkg; then fail "dpkg still knows pushworker after the purge $1"; fi
  for p in "${footprint[@]}"; do [[ ! -e $p ]] || fail "$p is left after the purge $1"; done
  if getent passwd "$user" >/dev/null; then fail "the user $user is left after the purge $1"; fi
  if getent group "$user" >/dev/null; then fail "the group $user is left after the purge $1"; fi
}
step "purging the removed package: nothing of it is left"
quiet_purge "of the removed package"

# ---------------------------------------------------------------------------------------------
step "installing again and purging with a worker running"
dpkg_retry dpkg -i "$deb" || fail "dpkg -i failed the second time"
site_settings >>"$envfile"
install -o "$user" -g "$user" -m 0600 "$root/dev/getui_local.yaml" "$workdir/getui_$brand_tag.yaml"
start_worker
listening() { [[ $(http_get /healthz) != -1* ]]; }
wait_for "the second worker's health endpoint" 90 listening
quiet_purge "with a worker running"
grep -q "pushworker: stopping the running worker" "$tmp/dpkg.log" || fail "the purge did not stop the worker"
if svc_alive "$worker_pid"; then fail "the worker still runs after dpkg --purge"; fi
wait "$worker_pid" || true
worker_pid=""
echo "package_test: ok"
