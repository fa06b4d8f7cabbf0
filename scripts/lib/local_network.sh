# Helpers shared by the demo network (scripts/run.sh) and the benchmark (bench/): processes on
# 127.0.0.1 started in the background and stopped again, and a throwaway CA. Sourced, not run.
# The caller sets `log_prefix` ("run", "bench") for its messages.

# Ends one process: TERM, then KILL after five seconds.
stop_pid() {
  local pid=$1 i
  kill -TERM "$pid" 2>/dev/null || return 0
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

# A port on 127.0.0.1 that nothing listens on right now.
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for FILE PATTERN WHAT [SECONDS]: waits (ten seconds unless told) until FILE holds a line
# matching PATTERN; fails otherwise, showing the file.
wait_for() {
  local file=$1 pattern=$2 what=$3 tenths=$((${4:-10} * 10)) i
  for ((i = 0; i < tenths; i++)); do
    grep -q -E "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$log_prefix: $what did not start:" >&2
  cat "$file" >&2
  return 1
}

# wait_port PORT WHAT: waits (at most ten seconds) until something accepts connections on
# 127.0.0.1:PORT.
wait_port() {
  local port=$1 what=$2 i
  for ((i = 0; i < 100; i++)); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$log_prefix: $what is not listening on port $port" >&2
  return 1
}

# make_ca NAME: in the current directory, a throwaway CA (ca.pem, ca.key) named NAME and one leaf
# for localhost and 127.0.0.1 (leaf.pem, leaf.key), valid for two days; keys mode 0600.
make_ca() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=$1" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign,cRLSign" -keyout ca.key -out ca.pem 2>/dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout leaf.key -out leaf.csr 2>/dev/null
  printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1" "extendedKeyUsage=serverAuth" \
    "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" >leaf.ext
  openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
    -extfile leaf.ext -out leaf.pem 2>/dev/null
  chmod 600 ./*.key
}
