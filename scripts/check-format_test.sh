#!/usr/bin/env bash
# Runs scripts/check-format in small throw-away repositories: a main branch holding a file
# older than the formatting rules, and a branch (or, as in CI, a last commit) that
# changes it. Each case states whether the check must pass and what it must print.
set -uo pipefail
check=$(cd "$(dirname "$0")" && pwd)/check-format
rules=$(cd "$(dirname "$0")/.." && pwd)/.clang-format
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
# The cases that stand for a CI run set CI themselves; the others must not inherit it from
# the run that tests this script (CI itself).
unset CI

# A repository whose main branch has old.cpp (badly formatted throughout) and good.cpp,
# and a branch "change" checked out on top of it.
new_repo() {
  rm -rf "$work/repo" && mkdir "$work/repo" && cd "$work/repo" || exit 1
  git init -q -b main . && git config user.email t@t && git config user.name t
  cp "$rules" .clang-format
  printf 'int  old_a;\nint  old_b;\nint ok_c;\n' > old.cpp
  printf 'int good;\n' > good.cpp
  git add -A && git commit -qm base && git checkout -qb change
}

# expect <pass|fail> <text the output must hold> <description> -- command...
expect() {
  local want=$1 text=$2 what=$3
  shift 4
  local out status
  out=$("$@" 2>&1)
  status=$?
  if { [ "$want" = pass ] && [ $status -ne 0 ]; } || { [ "$want" = fail ] && [ $status -eq 0 ]; } ||
     [[ "$out" != *"$text"* ]]; then
    echo "FAILED: $what (status $status, wanted $want and \"$text\"):"
    echo "$out" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

new_repo
sed -i 's/ok_c/ok_d/' old.cpp
expect pass "changed lines of 1 C++ files" "an edited formatted line of an old file" -- "$check"

new_repo
printf 'int  bad_new;\n' >> good.cpp
expect fail "good.cpp:2:4" "a badly formatted line added to a file" -- "$check"
git commit -qam more
expect fail "good.cpp:2:4" "the same line once committed on the branch" -- "$check"

new_repo
mkdir sub && git mv old.cpp sub/old.cpp && git commit -qm moved
expect pass "changed lines of 0 C++ files" "an old file moved unchanged" -- "$check"

new_repo
printf 'int  fresh;\n' > fresh.h
expect fail "fresh.h:1:4" "a new file git does not track yet" -- "$check"

new_repo
git checkout -q main && git branch -qD change
expect pass "changed lines of 0 C++ files" "no change at all on main" -- "$check"

new_repo
printf 'int  ci_bad;\n' >> good.cpp && git commit -qam ci
expect fail "good.cpp:2:4" "CI: the last commit adds a badly formatted line" -- env CI=true "$check"
printf 'int ci_good;\n' >> good.cpp && git commit -qam ci2
expect pass "since" "CI: only the last commit counts, not the one before" -- env CI=true "$check"

rm -rf "$work/repo" && mkdir "$work/repo" && cd "$work/repo" || exit 1
git init -q -b work . && git config user.email t@t && git config user.name t
printf 'int  lone;\n' > lone.cpp && git add -A && git commit -qm only
expect pass "formatting not checked" "CI: a first commit, nothing to compare with" -- env CI=true "$check"
expect pass "formatting not checked" "a branch without a main branch" -- "$check"

[ $failures -eq 0 ] && echo "check-format: all cases passed"
exit $((failures > 0))
