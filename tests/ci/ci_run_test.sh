#!/usr/bin/env bash
# .ci/run ends red when any one of its steps fails, and runs none after it; green when all pass.
# Runs a copy of the script in a scratch tree whose steps are stand-ins: each records that it ran
# and fails when told to.
set -euo pipefail
ci_run=$1
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

mkdir -p "$scratch/.ci" "$scratch/scripts" "$scratch/bin"
cp "$ci_run" "$scratch/.ci/run"
stand_in() {  # <path> <step name>
  cat >"$1" <<STEP
#!/usr/bin/env bash
echo "$2" >>"\$STEPS_RAN"
[ "\$FAILING_STEP" != "$2" ]
STEP
  chmod +x "$1"
}
stand_in "$scratch/scripts/bootstrap" bootstrap
stand_in "$scratch/scripts/check-format" check-format
stand_in "$scratch/scripts/test" test
# cmake: its configure and build steps, told apart by their first argument.
cat >"$scratch/bin/cmake" <<'STEP'
#!/usr/bin/env bash
step="cmake-$1"
echo "$step" >>"$STEPS_RAN"
[ "$FAILING_STEP" != "$step" ]
STEP
chmod +x "$scratch/bin/cmake"

steps=(bootstrap check-format cmake---preset cmake---build test)
failures=0
for failing in none "${steps[@]}"; do
  ran="$scratch/ran-$failing"
  : >"$ran"
  status=0
  STEPS_RAN=$ran FAILING_STEP=$failing PATH="$scratch/bin:$PATH" "$scratch/.ci/run" >/dev/null 2>&1 || status=$?

  expected_ran=()
  for s in "${steps[@]}"; do
    expected_ran+=("$s")
    [ "$s" = "$failing" ] && break
  done
  if [ "$failing" = none ]; then expected=0; else expected=nonzero; fi
  got=$([ "$status" -eq 0 ] && echo 0 || echo nonzero)
  if [ "$got" != "$expected" ] || [ "$(cat "$ran")" != "$(printf '%s\n' "${expected_ran[@]}")" ]; then
    echo "FAIL: step failing: $failing; exit $status (want $expected); steps run: $(tr '\n' ' ' <"$ran")"
    failures=$((failures + 1))
  else
    echo "ok: step failing: $failing; exit $status; steps run: $(tr '\n' ' ' <"$ran")"
  fi
done
exit $((failures > 0))
