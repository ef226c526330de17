#!/usr/bin/env bash
# Runs a command on one of the CPUs this process may use, picked by its
# process number so that parallel tests spread over them. A process that
# sees one CPU compresses on one thread: for an emulator that cannot start
# threads (qemu-i386 7.2 spins in the guest's first pthread_create).
set -euo pipefail
list="$(taskset -pc $$)"
list="${list##*: }"
cpus=()
IFS=, read -ra parts <<<"$list"
for p in "${parts[@]}"; do
  if [[ $p == *-* ]]; then
    for ((i = ${p%-*}; i <= ${p#*-}; i++)); do cpus+=("$i"); done
  else
    cpus+=("$p")
  fi
done
exec taskset -c "${cpus[$(($$ % ${#cpus[@]}))]}" "$@"
