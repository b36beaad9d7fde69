# SPDX-License-Identifier: MIT
# SPDX-FileCopyrightText: 2026 the sysutil and kquib developers
# Stage "analysis" of scripts/test.sh: static analysis of libsysutil and
# kquib, failing on any finding that is not suppressed with its reason.
#   - clang-tidy-14 over every C and C++ source, checks and reasoned
#     exclusions in .clang-tidy; a site suppression is
#     "NOLINT(check): reason" (NOLINTNEXTLINE, NOLINTBEGIN alike).
#   - cppcheck, suppressions with their reasons in
#     scripts/analysis/cppcheck-suppressions.txt.
#   - gcc -fanalyzer over the C sources of kquib in user space (the bus
#     core, the host stand-in with the module's own sources over it, the
#     user-space transport and tool, the bus's harness), and over the
#     module's Kbuild build against the installed kernel headers, which is
#     the only place the kernel half of the platform and compatibility
#     headers and the test modules compile; suppressions in
#     scripts/analysis/fanalyzer-suppressions.txt.
#   - reuse lint: every file states its licence and copyright.
# The sources come from the compile database of a configure the stage
# makes (nothing is built but the module): the product's folders and the
# harness the tests link (analysis_dirs). Each tool counts as one check.
analysis_dirs=(libsysutil kquib tests/seams tests/kquib/support tests/kquib/standin)
analysis_sources() {
  python3 - "$1" "$2" "${analysis_dirs[@]}" <<'EOF'
import json, os, sys
db, out, dirs = sys.argv[1], sys.argv[2], sys.argv[3:]
root = os.path.realpath(os.environ["ANALYSIS_ROOT"])
keep, seen = [], set()
for e in json.load(open(db)):
    rel = os.path.relpath(os.path.realpath(e["file"]), root)
    # A source built into two targets (the tool and its static guest
    # copy) is analysed once.
    if any(rel.startswith(d + os.sep) for d in dirs) and rel not in seen:
        seen.add(rel)
        keep.append(e)
os.makedirs(out, exist_ok=True)
json.dump(keep, open(os.path.join(out, "compile_commands.json"), "w"), indent=1)
for e in keep:
    print(e["file"])
EOF
}

# analysis_reasons: every in-source suppression names its check and gives
# a reason; prints the ones that do not.
analysis_reasons() {
  local bad
  bad=$(cd "$here" && grep -rnE 'NOLINT|cppcheck-suppress' "${analysis_dirs[@]}" |
    grep -vE 'NOLINTEND(\([^)]+\))?|NOLINT(NEXTLINE|BEGIN)?\([^)]+\): *[^ ]|cppcheck-suppress[A-Za-z]* +[A-Za-z0-9_]+ *(;|:|--|//) *[^ ]')
  bad=$bad${bad:+$'\n'}$(awk '
    /^[ \t]*$/ { reason = 0; next }
    /^[ \t]*#/ { if ($0 ~ /#[ \t]*[^ \t#]/) reason = 1; next }
    {
      if (!reason) printf "%s:%d: suppression without a reason comment above it\n", FILENAME, FNR
      n = split($1, f, ":")
      if (n >= 2 && system("test -e \"" root "/" f[2] "\"") != 0)
        printf "%s:%d: no such file: %s\n", FILENAME, FNR, f[2]
    }' root="$here" "$here/scripts/analysis/cppcheck-suppressions.txt")
  [ -z "$bad" ] && return 0
  echo "$bad"
  return 1
}

stage_analysis() {
  local dir="$work/analysis" start=$SECONDS t tool n rc kbuild_log=""
  for tool in clang-tidy-14 cppcheck gcc python3 cmake; do
    if ! command -v "$tool" >/dev/null; then
      echo "analysis: $tool is missing (scripts/install-deps.sh installs it)"
      record analysis-tools fail
      return
    fi
  done
  # With the tests configured, for the harness; their own sources are left
  # out of the database.
  if ! cmake -S "$here" -B "$dir/config" -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON \
      -DSYSUTIL_TESTS=ON -DSYSUTIL_BENCH=OFF >"$work/analysis.configure.log" 2>&1; then
    cat "$work/analysis.configure.log"
    record analysis-configure fail
    return
  fi
  ANALYSIS_ROOT=$here analysis_sources "$dir/config/compile_commands.json" "$dir/db" >"$dir/sources"
  n=$(wc -l <"$dir/sources")
  echo "analysis: $n sources of libsysutil, kquib and the harness"
  if [ "$n" -eq 0 ]; then
    record analysis-sources fail
    return
  fi

  echo "--- in-source suppressions carry a check and a reason"
  if analysis_reasons; then record analysis-reasons pass; else record analysis-reasons fail; fi

  echo "--- clang-tidy-14"
  t=$SECONDS
  # One source per run, $jobs at a time; configuration from .clang-tidy.
  # A warning option that only gcc knows is no finding.
  xargs -P "$jobs" -n 1 clang-tidy-14 -p "$dir/db" --quiet --extra-arg=-Wno-unknown-warning-option \
    <"$dir/sources" >"$work/analysis.clang-tidy.log" 2>&1
  rc=$?
  if grep -E ': (warning|error): ' "$work/analysis.clang-tidy.log"; then
    record analysis-clang-tidy fail
  elif [ "$rc" -ne 0 ]; then
    tail -50 "$work/analysis.clang-tidy.log"
    record analysis-clang-tidy fail
  else
    record analysis-clang-tidy pass
  fi
  echo "clang-tidy: $((SECONDS - t)) s"

  echo "--- cppcheck"
  t=$SECONDS
  # The database names sources by absolute path, and cppcheck 2.10 matches
  # a suppression's path only in the form it checks the file under: the
  # tree-relative paths of the kept file become absolute here.
  sed -E "s|^([A-Za-z0-9_]+):([^/])|\1:$here/\2|" "$here/scripts/analysis/cppcheck-suppressions.txt" \
    >"$dir/cppcheck-suppressions.txt"
  if cppcheck --project="$dir/db/compile_commands.json" -j"$jobs" --quiet \
      --enable=warning,style,performance,portability,information --library=posix \
      --inline-suppr --suppressions-list="$dir/cppcheck-suppressions.txt" \
      --error-exitcode=1 --template='{file}:{line}:{column}: {severity}: {message} [{id}]' \
      >"$work/analysis.cppcheck.log" 2>&1; then
    record analysis-cppcheck pass
  else
    cat "$work/analysis.cppcheck.log"
    record analysis-cppcheck fail
  fi
  echo "cppcheck: $((SECONDS - t)) s"

  echo "--- gcc -fanalyzer"
  t=$SECONDS
  if deb_installed linux-headers-amd64; then
    kbuild_log="$work/analysis.kbuild.log"
    rm -rf "$dir/kbuild"
    if ! LC_ALL=C make -C "$here/kquib" -j"$jobs" OUT="$dir/kbuild" KCFLAGS=-fanalyzer >"$kbuild_log" 2>&1; then
      tail -50 "$kbuild_log"
      record analysis-kbuild fail
      kbuild_log=""
    fi
  else
    echo "analysis: the module's Kbuild build is not analysed, linux-headers-amd64 is missing"
    total_skip=$((total_skip + 1))
  fi
  if python3 "$here/scripts/analysis/fanalyzer.py" "$dir/db/compile_commands.json" \
      "$here/scripts/analysis/fanalyzer-suppressions.txt" "$jobs" \
      ${kbuild_log:+"$kbuild_log" "$dir/kbuild"}; then
    record analysis-fanalyzer pass
  else
    record analysis-fanalyzer fail
  fi
  echo "gcc -fanalyzer: $((SECONDS - t)) s"

  echo "--- reuse lint"
  # Every file of the tree names its licence and copyright: an SPDX line
  # in the file, or .reuse/dep5 for files that cannot carry one.
  if ! command -v reuse >/dev/null; then
    echo "analysis: reuse is missing (scripts/install-deps.sh installs it)"
    record analysis-reuse fail
  elif (cd "$here" && reuse lint) >"$work/analysis.reuse.log" 2>&1; then
    record analysis-reuse pass
  else
    cat "$work/analysis.reuse.log"
    record analysis-reuse fail
  fi
  echo "analysis: stage took $((SECONDS - start)) s"
}
extra_stages+=(analysis)
