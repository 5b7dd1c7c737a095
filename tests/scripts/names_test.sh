#!/usr/bin/env bash
# The scripts' own variables begin with BRIMORDEV_; one given under its old BRIMOR_ name, which the
# service would refuse as no setting, stops a script at once and names the new name.
set -euo pipefail

source_dir=$1

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

said=$(env -u BRIMOR_JOBS BRIMORDEV_JOBS=3 bash -c "source '$source_dir/scripts/lib/names.sh' && echo went on" 2>&1) ||
  fail "the new name was refused: $said"
[[ $said == "went on" ]] || fail "the new name: $said"

for old in BRIMOR_JOBS BRIMOR_TEST_JOBS BRIMOR_KEEP_STATE BRIMOR_BENCH_QUICK; do
  status=0
  said=$(env "$old=1" bash -c "source '$source_dir/scripts/lib/names.sh' && echo went on" 2>&1) || status=$?
  ((status == 2)) || fail "$old: exit $status, $said"
  [[ $said == "$old is now BRIMORDEV_${old#BRIMOR_}: BRIMOR_ names the service's settings alone" ]] ||
    fail "$old: $said"
done
