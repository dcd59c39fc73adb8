#!/usr/bin/env bash
# scripts/test runs every stage, and a stage whose script is missing or has lost its run bit fails
# the run before anything is installed or built, never passing it by silence. Run on a copy of
# scripts/test among stand-in stages that only write down that they ran.
set -u
script="$1"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0
bad() {
  echo "FAIL: $*"
  failed=1
}

# A copy of the tree's shape: scripts/, tests/package/, build/, and ctest on the PATH.
tree() {
  rm -rf "$work/t"
  mkdir -p "$work/t/scripts" "$work/t/tests/package" "$work/t/build" "$work/t/bin"
  cp "$script" "$work/t/scripts/test"
  local stage
  for stage in scripts/setup scripts/build scripts/package scripts/sanitize scripts/fuzz tests/package/check_package.sh bin/ctest; do
    printf '#!/bin/sh\necho %s >>"%s/ran"\n' "$(basename "$stage")" "$work/t" >"$work/t/$stage"
    chmod +x "$work/t/$stage"
  done
  echo 'echo /tmp/quennick.deb' >>"$work/t/scripts/package"
}

run() { PATH="$work/t/bin:$PATH" "$work/t/scripts/test" >"$work/out" 2>&1; }

tree
run || bad "every stage there: scripts/test failed: $(cat "$work/out")"
want="setup build ctest package check_package.sh sanitize sanitize fuzz"
got=$(tr '\n' ' ' <"$work/t/ran" 2>/dev/null | sed 's/ $//')
[ "$got" = "$want" ] || bad "every stage there: ran \"$got\", not \"$want\""
for name in setup build suite package asan tsan fuzz total; do
  grep -qE "^  $name +[0-9]+ s\$" "$work/out" || bad "every stage there: no time for $name in: $(cat "$work/out")"
done

for case in "rm scripts/sanitize" "chmod -x scripts/fuzz" "rm tests/package/check_package.sh" "chmod -x scripts/package"; do
  tree
  (cd "$work/t" && $case)
  stage=${case##* }
  if run; then
    bad "$case: scripts/test passed"
  fi
  [ ! -e "$work/t/ran" ] || bad "$case: ran $(tr '\n' ' ' <"$work/t/ran")before it refused"
  grep -qF -- "$stage" "$work/out" || bad "$case: the failure does not name $stage: $(cat "$work/out")"
done
((failed == 0)) && echo "scripts/test stages: passed"
exit $failed
