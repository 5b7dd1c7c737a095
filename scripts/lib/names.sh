# shellcheck shell=bash
# The scripts' own variables begin with BRIMORDEV_: BRIMOR_ names the service's settings alone,
# and the service refuses a BRIMOR_ variable that is no setting. A script given one of them under
# its old name stops before it builds or starts anything, rather than passing over it.
names_refuse_old() {
  local name old found=""
  for name in JOBS TEST_JOBS TEST_SLOTS KEEP_STATE NO_BUILD TEST_STATE MATRIX_SEEDS MATRIX_DUMP \
    BENCH_QUICK BENCH_RUNS BENCH_PARKED BENCH_WORKED BENCH_HISTORY BENCH_SECONDS; do
    old=BRIMOR_$name
    if [[ -v $old ]]; then
      echo "$old is now BRIMORDEV_$name: BRIMOR_ names the service's settings alone" >&2
      found=1
    fi
  done
  [[ -z $found ]] || exit 2
}
names_refuse_old
