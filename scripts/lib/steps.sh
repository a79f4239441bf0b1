# Step reporting for the set-up scripts: which step runs, how long it took,
# and a clear failure message naming the step.
_step_name=""
_step_start=0
step_begin() {
  _step_name="$1"
  _step_start=$(date +%s)
  echo "==> $_step_name"
}
step_end() {
  echo "==> $_step_name: done in $(( $(date +%s) - _step_start )) s"
}
step_fail() {
  echo "ERROR in step '$_step_name': $*" >&2
  exit 1
}
