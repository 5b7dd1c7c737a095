# shellcheck shell=bash
# Private PostgreSQL, RabbitMQ and Redis servers for the tests and the demo. Source this file, then:
#
#   servers_start STATE             start all three (a second start keeps the data)
#   servers_prepare_slots STATE N   make N isolated slots for parallel tests
#   servers_stop STATE [discard]    stop what servers_start started
#
# Every server listens on 127.0.0.1 only, on a free port, and keeps its data, logs and freshly made
# passwords under the state folder STATE. STATE/env then exports the three URLs, in the names that
# brimor reads, and the servers' pids. Each server is stopped by the pid that it recorded itself.

SERVERS_PG_BIN=${SERVERS_PG_BIN:-/usr/lib/postgresql/15/bin}
SERVERS_RABBITMQ_BIN=${SERVERS_RABBITMQ_BIN:-/usr/lib/rabbitmq/bin}
SERVERS_USER=brimor
SERVERS_DATABASE=brimor
SERVERS_TEMPLATE=brimor_template

servers_say() {
  echo "servers: $*" >&2
}

servers_fail() {
  echo "servers: error: $*" >&2
  return 1
}

# Prints a TCP port of 127.0.0.1 that no socket uses, below the kernel's range for outgoing ports.
servers_free_port() {
  local port tries
  for ((tries = 0; tries < 200; tries++)); do
    port=$((20000 + RANDOM % 12000))
    case " ${SERVERS_CLAIMED_PORTS:-} " in *" $port "*) continue ;; esac
    if servers_port_is_free "$port"; then
      SERVERS_CLAIMED_PORTS="${SERVERS_CLAIMED_PORTS:-} $port"
      echo "$port"
      return 0
    fi
  done
  servers_fail "found no free port"
}

# Whether no socket listens on a TCP port. The servers bind with SO_REUSEADDR, so connections that
# still linger on the port after a server stopped (its clients may not have noticed yet) do not
# keep it from starting there again.
servers_port_is_free() {
  [[ -n $1 && -z $(ss -Htln "( sport = :$1 )" 2>/dev/null) ]]
}

# Prints the value of NAME in the file STATE/KIND, making and storing it with MAKE when missing.
servers_remember() {
  local name=$3 make=$4 file="$1/$2" value=""
  if [[ -f $file ]]; then
    value=$(sed -n "s/^$name=//p" "$file" | tail -n 1)
  fi
  if [[ -z $value ]]; then
    value=$($make)
    (umask 077 && echo "$name=$value" >>"$file")
  fi
  echo "$value"
}

servers_new_secret() {
  od -An -N16 -tx1 /dev/urandom | tr -d ' \n'
}

# The port that NAME had in STATE, while it is still free; else a new free port.
servers_port() {
  local state=$1 name=$2 file="$1/ports" port=""
  [[ -f $file ]] && port=$(sed -n "s/^$name=//p" "$file" | tail -n 1)
  if ! servers_port_is_free "$port"; then
    port=$(servers_free_port)
    touch "$file"
    sed -i "/^$name=/d" "$file"
    echo "$name=$port" >>"$file"
  fi
  SERVERS_CLAIMED_PORTS="${SERVERS_CLAIMED_PORTS:-} $port"
  echo "$port"
}

servers_recorded_port() {
  sed -n "s/^$2=//p" "$1/ports" 2>/dev/null | tail -n 1
}

# Whether PID is alive and runs the program COMMAND, so that a pid left by a crash that the system has
# since given to another process is never signalled.
servers_pid_runs() {
  local pid=$1 command=$2
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [[ $(ps -o comm= -p "$pid" 2>/dev/null) == "$command"* ]]
}

servers_read_pid() {
  if [[ -f $1 ]]; then head -n 1 "$1" | tr -d ' \n'; fi
}

# Ends the process PID, which must run COMMAND: first politely, then after a while for good.
servers_end_pid() {
  local pid=$1 command=$2 signal=${3:-TERM} waited
  servers_pid_runs "$pid" "$command" || return 0
  kill "-$signal" "$pid" 2>/dev/null || return 0
  for ((waited = 0; waited < 300; waited++)); do
    servers_pid_runs "$pid" "$command" || return 0
    sleep 0.1
  done
  servers_say "$command ($pid) did not stop in 30 s; killing it"
  kill -KILL "$pid" 2>/dev/null || true
}

# Runs a command until it succeeds, for up to SECONDS.
servers_wait_for() {
  local seconds=$1 waited
  shift
  for ((waited = 0; waited < seconds * 10; waited++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# --- PostgreSQL --------------------------------------------------------------------------------

# PostgreSQL refuses to run as root, so root runs it as the postgres system user.
servers_as_postgres() {
  if ((EUID == 0)); then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# Where root keeps the data of each state folder that the postgres user cannot enter: a folder that
# lasts, unlike /tmp, which the system empties at boot.
SERVERS_POSTGRES_HOME=${SERVERS_POSTGRES_HOME:-/var/lib/brimor}

# The folder of PostgreSQL's data. Under root it must be reachable by the postgres user, so when STATE
# is not, the data lives in a folder of its own below SERVERS_POSTGRES_HOME, which STATE/postgres
# links to. A link that leads nowhere means that the data is gone: that fails rather than starting
# anew with an empty database.
servers_postgres_folder() {
  local state=$1 target
  if [[ -L $state/postgres ]]; then
    target=$(readlink "$state/postgres")
    if [[ ! -d $target ]]; then
      servers_fail "$state/postgres leads to $target, which is gone, and with it the database" \
        "and the history of every run. Put the folder back, or remove the link to start again" \
        "with an empty database."
      return 1
    fi
    servers_postgres_move_from_tmp "$state" "$target" || return 1
  elif [[ ! -d $state/postgres ]]; then
    if ((EUID == 0)) && ! runuser -u postgres -- test -x "$state" 2>/dev/null; then
      servers_postgres_outside "$state" || return 1
    else
      mkdir -p "$state/postgres"
    fi
  fi
  readlink -f "$state/postgres"
}

# Makes a folder below SERVERS_POSTGRES_HOME for the data of STATE, for the postgres user alone, and
# prints its path.
servers_postgres_new_outside() {
  local state=$1 outside
  mkdir -p "$SERVERS_POSTGRES_HOME" && chmod 0755 "$SERVERS_POSTGRES_HOME" &&
    outside=$(mktemp -d "$SERVERS_POSTGRES_HOME/postgres.XXXXXX") || return 1
  # Whose data it is, for whoever finds the folder.
  echo "$state" >"$outside/state-folder"
  chown -R postgres: "$outside" && chmod 0700 "$outside" || return 1
  echo "$outside"
}

servers_postgres_outside() {
  local state=$1 outside
  outside=$(servers_postgres_new_outside "$state") || return 1
  ln -s "$outside" "$state/postgres"
  servers_say "PostgreSQL keeps the data of $state in $outside"
}

# Earlier the data of such a state folder lived under /tmp, where a reboot empties it: while the
# server is stopped, it moves to where it lasts.
servers_postgres_move_from_tmp() {
  local state=$1 target=$2 pid outside
  [[ $target == /tmp/brimor-postgres.* ]] || return 0
  pid=$(servers_read_pid "$target/data/postmaster.pid")
  if servers_pid_runs "$pid" postgres; then
    servers_say "warning: the database of $state is in $target, which a reboot empties; it" \
      "moves to $SERVERS_POSTGRES_HOME at a start while PostgreSQL is stopped"
    return 0
  fi
  outside=$(servers_postgres_new_outside "$state") || return 1
  servers_say "moving the database of $state from $target to $outside, where it outlives a reboot"
  if ! cp -a "$target/." "$outside/"; then
    rm -rf "$outside"
    servers_fail "could not copy $target to $outside"
    return 1
  fi
  ln -sfn "$outside" "$state/postgres"
  rm -rf "$target"
}

servers_psql() {
  local state=$1 database=$2
  shift 2
  PGPASSWORD=$(servers_remember "$state" secrets postgres servers_new_secret) \
    PGCONNECT_TIMEOUT=10 "$SERVERS_PG_BIN/psql" -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 \
    -p "$(servers_recorded_port "$state" postgres)" -U "$SERVERS_USER" -d "$database" "$@"
}

servers_postgres_init() {
  local state=$1 folder=$2 password=$3
  servers_say "initialising PostgreSQL in $folder"
  # What an interrupted first start left behind.
  rm -rf "$folder/data"
  mkdir -p "$folder/data"
  (umask 077 && echo "$password" >"$folder/password")
  ((EUID == 0)) && chown -R postgres: "$folder"
  local locale=C.UTF-8
  locale -a 2>/dev/null | grep -qix 'c.utf-\?8' || locale=C
  servers_as_postgres "$SERVERS_PG_BIN/initdb" -D "$folder/data" -U "$SERVERS_USER" \
    --pwfile="$folder/password" --auth-local=scram-sha-256 --auth-host=scram-sha-256 \
    --encoding=UTF8 --locale="$locale" >"$folder/initdb.log" 2>&1 ||
    { cat "$folder/initdb.log" >&2; servers_fail "initdb failed"; }
  rm -f "$folder/password"
  servers_as_postgres tee -a "$folder/data/postgresql.conf" >/dev/null <<'EOF'

# Set by scripts/lib/servers.sh: loopback only, no socket file, durable commits.
listen_addresses = '127.0.0.1'
unix_socket_directories = ''
max_connections = 500
shared_buffers = 128MB
synchronous_commit = on
fsync = on
timezone = 'UTC'
log_timezone = 'UTC'
log_min_messages = warning
log_min_error_statement = panic
log_checkpoints = off
EOF
}

# Starts PostgreSQL on a free port, creating its data folder and the database "brimor" the first time.
postgres_start() {
  local state=$1 folder password port pid
  folder=$(servers_postgres_folder "$state") || return 1
  password=$(servers_remember "$state" secrets postgres servers_new_secret)
  pid=$(servers_read_pid "$folder/data/postmaster.pid")
  if servers_pid_runs "$pid" postgres; then
    servers_say "PostgreSQL is running already (pid $pid)"
    return 0
  fi
  [[ -f $folder/data/PG_VERSION ]] || servers_postgres_init "$state" "$folder" "$password"
  port=$(servers_port "$state" postgres)
  servers_say "starting PostgreSQL on 127.0.0.1:$port"
  servers_as_postgres "$SERVERS_PG_BIN/pg_ctl" -D "$folder/data" -l "$folder/postgres.log" \
    -o "-p $port" -w -t 60 start >/dev/null ||
    { tail -n 20 "$folder/postgres.log" >&2; servers_fail "PostgreSQL did not start"; }
  if [[ -z $(servers_psql "$state" postgres -tA -c \
    "SELECT 1 FROM pg_database WHERE datname = '$SERVERS_DATABASE'") ]]; then
    servers_psql "$state" postgres -c "CREATE DATABASE $SERVERS_DATABASE"
  fi
}

postgres_pid() {
  servers_read_pid "$1/postgres/data/postmaster.pid"
}

# Stops PostgreSQL with a fast shutdown, which ends open sessions and keeps committed data; with
# "discard", at once.
postgres_stop() {
  local state=$1 mode=${2:-} pid
  pid=$(postgres_pid "$state")
  servers_pid_runs "$pid" postgres || return 0
  servers_say "stopping PostgreSQL (pid $pid)"
  servers_end_pid "$pid" postgres "$([[ $mode == discard ]] && echo QUIT || echo INT)"
}

# --- RabbitMQ ----------------------------------------------------------------------------------

# The variables under which RabbitMQ and rabbitmqctl find this state folder's node and nothing else.
servers_rabbitmq_env() {
  local state=$1 folder="$1/rabbitmq"
  local node
  node="brimor$(echo -n "$state" | cksum | cut -d' ' -f1)@localhost"
  echo "RABBITMQ_NODENAME=$node"
  echo "RABBITMQ_NODE_IP_ADDRESS=127.0.0.1"
  echo "RABBITMQ_NODE_PORT=$(servers_recorded_port "$state" amqp)"
  echo "RABBITMQ_DIST_PORT=$(servers_recorded_port "$state" erlang_distribution)"
  echo "RABBITMQ_MNESIA_BASE=$folder/mnesia"
  echo "RABBITMQ_LOG_BASE=$folder/log"
  echo "RABBITMQ_CONFIG_FILE=$folder/rabbitmq.conf"
  echo "RABBITMQ_ADVANCED_CONFIG_FILE=$folder/advanced.config"
  echo "RABBITMQ_CONF_ENV_FILE=$folder/rabbitmq-env.conf"
  echo "RABBITMQ_ENABLED_PLUGINS_FILE=$folder/enabled_plugins"
  echo "RABBITMQ_PID_FILE=$folder/rabbitmq.pid"
  echo "RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}"
  echo "RABBITMQ_CTL_ERL_ARGS=-kernel inet_dist_use_interface {127,0,0,1}"
  echo "HOME=$folder/home"
  echo "ERL_EPMD_ADDRESS=127.0.0.1"
  echo "ERL_EPMD_PORT=$(servers_recorded_port "$state" epmd)"
}

servers_with_rabbitmq_env() {
  local state=$1 line
  local -a assignments=()
  shift
  while IFS= read -r line; do assignments+=("$line"); done < <(servers_rabbitmq_env "$state")
  env "${assignments[@]}" "$@"
}

rabbitmqctl_of() {
  local state=$1
  shift
  servers_with_rabbitmq_env "$state" "$SERVERS_RABBITMQ_BIN/rabbitmqctl" -q "$@"
}

servers_rabbitmq_configure() {
  local state=$1 folder="$1/rabbitmq" password=$2
  mkdir -p "$folder/mnesia" "$folder/log" "$folder/home"
  : >"$folder/rabbitmq-env.conf"
  echo '[rabbitmq_management].' >"$folder/enabled_plugins"
  if [[ ! -f $folder/home/.erlang.cookie ]]; then
    (umask 077 && servers_new_secret >"$folder/home/.erlang.cookie")
    chmod 0400 "$folder/home/.erlang.cookie"
  fi
  # A task may keep its message unacknowledged for as long as its time limit allows.
  (umask 077 && cat >"$folder/rabbitmq.conf") <<EOF
listeners.tcp.default = 127.0.0.1:$(servers_recorded_port "$state" amqp)
management.tcp.ip = 127.0.0.1
management.tcp.port = $(servers_recorded_port "$state" rabbitmq_management)
management.rates_mode = none
default_user = $SERVERS_USER
default_pass = $password
default_vhost = $SERVERS_DATABASE
default_user_tags.administrator = true
consumer_timeout = 86400000
disk_free_limit.absolute = 50MB
log.console = false
log.file.level = warning
EOF
}

servers_epmd_start() {
  local state=$1 folder="$1/rabbitmq" pid port
  pid=$(servers_read_pid "$folder/epmd.pid")
  servers_pid_runs "$pid" epmd && return 0
  port=$(servers_port "$state" epmd)
  servers_say "starting Erlang's port mapper on 127.0.0.1:$port"
  setsid epmd -address 127.0.0.1 -port "$port" </dev/null >"$folder/log/epmd.log" 2>&1 &
  echo $! >"$folder/epmd.pid"
  servers_wait_for 10 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" ||
    servers_fail "epmd did not start"
}

# Starts RabbitMQ's node on free ports and returns without waiting for it: rabbitmq_wait does.
rabbitmq_launch() {
  local state=$1 folder="$1/rabbitmq" password pid
  mkdir -p "$folder/log"
  pid=$(servers_read_pid "$folder/rabbitmq.pid")
  if servers_pid_runs "$pid" beam; then
    servers_say "RabbitMQ is running already (pid $pid)"
    return 0
  fi
  password=$(servers_remember "$state" secrets rabbitmq servers_new_secret)
  servers_port "$state" amqp >/dev/null
  servers_port "$state" erlang_distribution >/dev/null
  servers_port "$state" rabbitmq_management >/dev/null
  servers_rabbitmq_configure "$state" "$password"
  servers_epmd_start "$state"
  servers_say "starting RabbitMQ on 127.0.0.1:$(servers_recorded_port "$state" amqp)"
  rm -f "$folder/rabbitmq.pid"
  servers_with_rabbitmq_env "$state" setsid "$SERVERS_RABBITMQ_BIN/rabbitmq-server" \
    </dev/null >"$folder/log/server.out" 2>&1 &
}

# Waits until RabbitMQ's node has started.
rabbitmq_wait() {
  local state=$1 folder="$1/rabbitmq"
  servers_say "waiting for RabbitMQ"
  if ! servers_wait_for 30 test -s "$folder/rabbitmq.pid" ||
    ! rabbitmqctl_of "$state" wait --timeout 90 "$folder/rabbitmq.pid" >/dev/null 2>&1; then
    tail -n 30 "$folder/log/server.out" >&2
    servers_fail "RabbitMQ did not start; its logs are in $folder/log"
  fi
}

rabbitmq_pid() {
  servers_read_pid "$1/rabbitmq/rabbitmq.pid"
}

# Stops RabbitMQ's node and its port mapper; with "discard", without shutting down in order.
rabbitmq_stop() {
  local state=$1 mode=${2:-} folder="$1/rabbitmq" pid
  pid=$(rabbitmq_pid "$state")
  if servers_pid_runs "$pid" beam; then
    servers_say "stopping RabbitMQ (pid $pid)"
    servers_end_pid "$pid" beam "$([[ $mode == discard ]] && echo KILL || echo TERM)"
  fi
  pid=$(servers_read_pid "$folder/epmd.pid")
  if servers_pid_runs "$pid" epmd; then
    servers_say "stopping Erlang's port mapper (pid $pid)"
    servers_end_pid "$pid" epmd
  fi
}

# --- Redis -------------------------------------------------------------------------------------

# Starts Redis on a free port, with 256 databases; its data is saved when it stops.
redis_start() {
  local state=$1 folder="$1/redis" password port pid
  mkdir -p "$folder"
  pid=$(servers_read_pid "$folder/redis.pid")
  if servers_pid_runs "$pid" redis-server; then
    servers_say "Redis is running already (pid $pid)"
    return 0
  fi
  password=$(servers_remember "$state" secrets redis servers_new_secret)
  port=$(servers_port "$state" redis)
  servers_say "starting Redis on 127.0.0.1:$port"
  (umask 077 && cat >"$folder/redis.conf") <<EOF
bind 127.0.0.1
port $port
requirepass $password
dir $folder
databases 256
daemonize yes
pidfile $folder/redis.pid
logfile $folder/redis.log
loglevel warning
save 300 1
appendonly no
EOF
  rm -f "$folder/redis.pid"
  redis-server "$folder/redis.conf" ||
    { tail -n 20 "$folder/redis.log" >&2; servers_fail "Redis did not start"; }
  servers_wait_for 30 env REDISCLI_AUTH="$password" redis-cli -h 127.0.0.1 -p "$port" ping ||
    { tail -n 20 "$folder/redis.log" >&2; servers_fail "Redis does not answer"; }
  servers_wait_for 10 test -s "$folder/redis.pid"
}

redis_pid() {
  servers_read_pid "$1/redis/redis.pid"
}

# Stops Redis, which saves its data first unless told to "discard" it.
redis_stop() {
  local state=$1 mode=${2:-} pid
  pid=$(redis_pid "$state")
  servers_pid_runs "$pid" redis-server || return 0
  servers_say "stopping Redis (pid $pid)"
  servers_end_pid "$pid" redis-server "$([[ $mode == discard ]] && echo KILL || echo TERM)"
}

# --- All three ---------------------------------------------------------------------------------

# Writes STATE/env, which exports the servers' URLs and the broker's consumer_timeout under the
# names of brimor's settings, and pids.
servers_write_env() {
  local state=$1 pg_password rabbit_password redis_password
  pg_password=$(servers_remember "$state" secrets postgres servers_new_secret)
  rabbit_password=$(servers_remember "$state" secrets rabbitmq servers_new_secret)
  redis_password=$(servers_remember "$state" secrets redis servers_new_secret)
  servers_say "writing $state/env"
  (
    umask 077
    cat >"$state/env.new" <<EOF
# The private servers of this state folder; written by scripts/lib/servers.sh.
export BRIMOR_DATABASE_URL=postgresql://$SERVERS_USER:$pg_password@127.0.0.1:$(servers_recorded_port "$state" postgres)/$SERVERS_DATABASE
export BRIMOR_BROKER_URL=amqp://$SERVERS_USER:$rabbit_password@127.0.0.1:$(servers_recorded_port "$state" amqp)/$SERVERS_DATABASE
export BRIMOR_CACHE_URL=redis://:$redis_password@127.0.0.1:$(servers_recorded_port "$state" redis)/0
export BRIMOR_BROKER_CONSUMER_TIMEOUT=86400
export BRIMORDEV_TEST_STATE=$(printf %q "$state")
export SERVERS_RABBITMQ_ADMIN_URL=http://$SERVERS_USER:$rabbit_password@127.0.0.1:$(servers_recorded_port "$state" rabbitmq_management)
export SERVERS_SLOTS=$(cat "$state/slots/count" 2>/dev/null || echo 0)
export SERVERS_POSTGRES_PID=$(postgres_pid "$state")
export SERVERS_RABBITMQ_PID=$(rabbitmq_pid "$state")
export SERVERS_REDIS_PID=$(redis_pid "$state")
EOF
  )
  mv "$state/env.new" "$state/env"
}

# Starts PostgreSQL, RabbitMQ and Redis for the state folder STATE, made if missing.
servers_start() {
  local state
  mkdir -p "$1"
  state=$(cd "$1" && pwd)
  servers_say "starting the servers of $state"
  # A database that is gone stops the start before any server runs.
  servers_postgres_folder "$state" >/dev/null || return 1
  rabbitmq_launch "$state"
  postgres_start "$state"
  redis_start "$state"
  rabbitmq_wait "$state"
  servers_write_env "$state"
}

# Stops the servers of STATE, each by the pid that it recorded. With "discard" they stop at once,
# for a state folder that is deleted next.
servers_stop() {
  local state mode=${2:-}
  state=$(cd "$1" && pwd) || return 0
  servers_say "stopping the servers of $state"
  redis_stop "$state" "$mode"
  rabbitmq_stop "$state" "$mode"
  postgres_stop "$state" "$mode"
}

# Prepares N slots, each a test process's own: RabbitMQ vhosts slot0..slotN-1 with the user's
# permissions, Redis databases 0..N-1, lock files, and the empty template database from which each
# slot's database is made anew.
servers_prepare_slots() {
  local state=$1 count=$2 folder="$1/slots" i
  servers_say "preparing $count test slots"
  ((count >= 1 && count <= 256)) || servers_fail "between 1 and 256 slots, not $count"
  mkdir -p "$folder"
  for ((i = 0; i < count; i++)); do : >>"$folder/$i.lock"; done
  {
    echo '{"vhosts": ['
    for ((i = 0; i < count; i++)); do
      printf '  {"name": "slot%d"}%s\n' "$i" "$( ((i + 1 < count)) && echo ,)"
    done
    echo '], "permissions": ['
    for ((i = 0; i < count; i++)); do
      printf '  {"user": "%s", "vhost": "slot%d", "configure": ".*", "write": ".*", "read": ".*"}%s\n' \
        "$SERVERS_USER" "$i" "$( ((i + 1 < count)) && echo ,)"
    done
    echo ']}'
  } >"$folder/definitions.json"
  rabbitmqctl_of "$state" import_definitions "$folder/definitions.json" >/dev/null
  if [[ -z $(servers_psql "$state" postgres -tA -c \
    "SELECT 1 FROM pg_database WHERE datname = '$SERVERS_TEMPLATE'") ]]; then
    servers_psql "$state" postgres -c "CREATE DATABASE $SERVERS_TEMPLATE"
  fi
  echo "$count" >"$folder/count"
  servers_write_env "$state"
}
