#!/usr/bin/env bash
# Checks of what a user installs: the staged install tree, the udev rule, the
# Debian package and the man page.
#
#   packaging_test.sh install BUILD_DIR
#   packaging_test.sh udev RULES_FILE
#   packaging_test.sh rulecheck-selftest
#   packaging_test.sh deb BUILD_DIR
#   packaging_test.sh man MAN_PAGE [SECTION...]   (default: virazodi.1's sections)
#   packaging_test.sh lint-selftest SOURCE_DIR
#
# Exit status 0 passes, 77 skips (a tool this machine lacks), anything else fails.
set -euo pipefail

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
skip() {
  echo "SKIP: $*"
  exit 77
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/virazodi-pkg.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

rule_name=60-virazodi.rules

# What an install into the prefix /usr holds, and nothing else: no emulator
# build, no test or benchmark binary.
expected_files() {
  printf '%s\n' \
    usr/bin/virazodi \
    usr/bin/virazodi-link \
    usr/lib/udev/rules.d/$rule_name \
    usr/share/doc/virazodi/README.md \
    usr/share/doc/virazodi/capture.md \
    usr/share/man/man1/virazodi.1 \
    usr/share/man/man1/virazodi-link.1 \
    usr/share/virazodi/tebo_4c.bin
}

# The installed programs must be the ones that talk to the real bridge:
# linked against the system's libusb-1.0, and virazodi against libX11 (the
# link checker against no X library at all).
check_program_binary() {
  local bin=$1
  local libs=${2:-libusb-1.0.so.0 libX11.so.6}
  [ -x "$bin" ] || fail "$bin is not executable"
  file -b "$bin" | grep -q '^ELF .*executable' || fail "$bin is not an ELF executable: $(file -b "$bin")"
  local needed
  needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  for lib in $libs; do
    grep -qx "$lib" <<<"$needed" || fail "$bin does not link $lib (it links: $(echo $needed))"
  done
}

# A check of the rule's syntax for machines whose udevadm has no `verify`
# (Debian 12's has not): every line is a comma-separated list of KEY op "value"
# with keys udev knows and operators that suit them.
check_rule_syntax() {
  local file=$1
  awk '
    function bad(msg) { printf "%s:%d: %s\n", FILENAME, NR, msg; errors++ }
    /^[ \t]*(#|$)/ { next }
    {
      line = $0
      rules++
      while (length(line) > 0) {
        sub(/^[ \t]+/, "", line)
        if (!match(line, /^[A-Z_]+(\{[^}]+\})?/)) { bad("expected a key at: " line); next }
        key = substr(line, 1, RLENGTH); line = substr(line, RLENGTH + 1)
        base = key; sub(/\{.*/, "", base)
        sub(/^[ \t]+/, "", line)
        if (!match(line, /^(==|!=|\+=|-=|:=|=)/)) { bad("expected an operator after " key); next }
        op = substr(line, 1, RLENGTH); line = substr(line, RLENGTH + 1)
        sub(/^[ \t]+/, "", line)
        if (!match(line, /^"[^"]*"/)) { bad("value of " key " is not a quoted string"); next }
        line = substr(line, RLENGTH + 1)
        sub(/^[ \t]+/, "", line)
        if (length(line) > 0) {
          if (substr(line, 1, 1) != ",") { bad("expected a comma after " key); next }
          line = substr(line, 2)
          if (line ~ /^[ \t]*$/) { bad("trailing comma"); next }
        }
        match_only = base ~ /^(ACTION|DEVPATH|KERNEL|KERNELS|SUBSYSTEM|SUBSYSTEMS|DRIVER|DRIVERS|ATTRS|TAGS|TEST|PROGRAM|RESULT|CONST|SYSCTL)$/
        assign_only = base ~ /^(GROUP|OWNER|MODE|RUN|IMPORT|LABEL|GOTO|OPTIONS|SECLABEL|SYMLINK|WAIT_FOR|NAME)$/
        either = base ~ /^(ENV|TAG|ATTR)$/
        if (!match_only && !assign_only && !either) { bad("unknown key " key); continue }
        if (op == "==" || op == "!=") {
          if (assign_only && base != "NAME" && base != "SYMLINK") bad(key " cannot be matched")
        } else if (match_only) {
          bad(key " cannot be assigned (" op ")")
        }
      }
    }
    END {
      if (rules == 0) { print FILENAME ": no rule"; errors++ }
      exit errors > 0
    }
  ' "$file"
}

check_rule_content() {
  local file=$1
  local ids='SUBSYSTEM=="usb".*ATTRS\{idVendor\}=="0403".*ATTRS\{idProduct\}=="6010"'
  grep -Eq "${ids}.*TAG\+=\"uaccess\"" "$file" || fail "no uaccess rule for 0403:6010 in $file"
  grep -Eq "${ids}.*GROUP=\"plugdev\".*MODE=\"0660\"" "$file" ||
    fail "no plugdev group rule (GROUP=\"plugdev\", MODE=\"0660\") for 0403:6010 in $file"
  # uaccess is acted on by 73-seat-late.rules: a later file would be too late.
  local number=${file##*/}
  number=${number%%-*}
  [ "$number" -lt 73 ] || fail "$file sorts after 73-seat-late.rules: the uaccess tag would be ignored"
}

check_rule() {
  local file=$1
  check_rule_content "$file"
  if command -v udevadm >/dev/null 2>&1 && udevadm verify --help >/dev/null 2>&1; then
    udevadm verify "$file" || fail "udevadm verify rejects $file"
  else
    check_rule_syntax "$file" || fail "$file does not parse as udev rules"
  fi
}

mode=${1:-}
case "$mode" in
install)
  build=$2
  stage=$tmp/stage
  DESTDIR=$stage cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "cmake --install failed"; }
  (cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$tmp/found"
  expected_files | sort >"$tmp/expected"
  diff -u "$tmp/expected" "$tmp/found" || fail "the install tree differs from the expected one (- expected, + found)"
  check_program_binary "$stage/usr/bin/virazodi"
  check_program_binary "$stage/usr/bin/virazodi-link" libusb-1.0.so.0
  ! grep -q 'libX11' <<<"$(readelf -d "$stage/usr/bin/virazodi-link")" || fail "virazodi-link links libX11"
  cmp -s "$stage/usr/lib/udev/rules.d/$rule_name" "$(dirname "$0")/../../scripts/udev/$rule_name" ||
    fail "the installed rule differs from scripts/udev/$rule_name"
  check_rule "$stage/usr/lib/udev/rules.d/$rule_name"
  [ -s "$stage/usr/share/virazodi/tebo_4c.bin" ] || fail "the demo image is empty"
  echo "install tree: $(wc -l <"$tmp/found") files, as expected"
  ;;
udev)
  check_rule "$2"
  echo "rule file $2: parses, grants uaccess and plugdev access to 0403:6010"
  ;;
rulecheck-selftest)
  # The fallback check must reject what udev would: one broken line each.
  ok='SUBSYSTEM=="usb", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6010", TAG+="uaccess"'
  printf '# comment\n%s\n' "$ok" >"$tmp/good.rules"
  check_rule_syntax "$tmp/good.rules" >/dev/null || fail "a valid rule is rejected"
  while IFS= read -r broken; do
    printf '%s\n' "$broken" >"$tmp/bad.rules"
    if check_rule_syntax "$tmp/bad.rules" >/dev/null; then fail "accepted a broken rule: $broken"; fi
  done <<'EOF'
SUBSYSTEM=="usb", ATTRS{idVendor}="0403", TAG+="uaccess"
SUBSYSTEM=="usb" ATTRS{idVendor}=="0403", TAG+="uaccess"
SUBSYSTEM=="usb", ATTRS{idVendor}=="0403, TAG+="uaccess"
SUBSYSTEM=="usb", ATRS{idVendor}=="0403", TAG+="uaccess"
SUBSYSTEM=="usb", ATTRS{idVendor}=="0403", GROUP=="plugdev"
SUBSYSTEM=="usb", ATTRS{idVendor}==0403, TAG+="uaccess"
SUBSYSTEM=="usb", ATTRS{idVendor}=="0403",
EOF
  echo "rule syntax check: accepts a valid rule, rejects 7 broken ones"
  ;;
deb)
  build=$2
  for tool in cpack dpkg-deb dpkg-shlibdeps file; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (packages dpkg-dev and file)"
  done
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack -G DEB failed"; }
  debs=("$tmp"/out/virazodi_*.deb)
  [ -f "${debs[0]}" ] || { cat "$tmp/cpack.log"; fail "cpack made no virazodi_*.deb"; }
  deb=${debs[0]}
  dpkg-deb -I "$deb" >"$tmp/info"
  depends=$(sed -n 's/^ Depends: //p' "$tmp/info")
  # Package names only, without the version constraints.
  names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
  for dep in libusb-1.0-0 libx11-6 libc6 libstdc++6; do
    grep -qxF "$dep" <<<"$names" || { cat "$tmp/info"; fail "Depends lacks $dep: $depends"; }
  done
  grep -q '^ Package: virazodi$' "$tmp/info" || fail "the package is not called virazodi"
  grep -Eq '^ +[0-9]+ bytes, +[0-9]+ lines +\* +postinst ' "$tmp/info" ||
    { cat "$tmp/info"; fail "no executable postinst (it reloads the udev rules)"; }
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$tmp/contents"
  expected_files | sort >"$tmp/expected"
  diff -u "$tmp/expected" "$tmp/contents" || fail "the package's files differ from the expected ones (- expected, + found)"
  mkdir "$tmp/x"
  dpkg-deb -x "$deb" "$tmp/x"
  check_program_binary "$tmp/x/usr/bin/virazodi"
  check_program_binary "$tmp/x/usr/bin/virazodi-link" libusb-1.0.so.0
  # Labelled and named for the processor its program is built for, also when
  # that is not the build machine's (a cross build).
  arch=$(dpkg-deb -f "$deb" Architecture)
  machine=$(readelf -h "$tmp/x/usr/bin/virazodi" | sed -n 's/^ *Machine: *//p')
  case "$machine" in
  *X86-64*) want=amd64 ;;
  *AArch64*) want=arm64 ;;
  *) want=$arch ;;
  esac
  [ "$arch" = "$want" ] || fail "the package is labelled $arch but its program is for $machine"
  [[ "${deb##*/}" == *_"$want".deb ]] || fail "the package's name ${deb##*/} does not end in _$want.deb"
  echo "package ${deb##*/}: Depends: $depends"
  ;;
man)
  page=$2
  command -v groff >/dev/null 2>&1 || skip "groff is not installed (package groff-base)"
  if command -v man >/dev/null 2>&1; then
    # As Debian's lintian does: any warning of groff or man is a fault.
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null)
  else
    warnings=$(groff -man -ww -Tutf8 -z "$page" 2>&1)
  fi
  [ -z "$warnings" ] || { echo "$warnings"; fail "$page renders with warnings"; }
  # Plain text, without bold or underline, to look for the sections.
  groff -man -Tutf8 -P-cbou "$page" >"$tmp/page.txt" 2>/dev/null
  shift 2
  sections=("$@")
  if [ ${#sections[@]} = 0 ]; then
    sections=(NAME SYNOPSIS DESCRIPTION OPTIONS KEYS FILES ENVIRONMENT DIAGNOSTICS "REAL-TIME RIGHTS" "EXIT STATUS" "SEE ALSO")
  fi
  name=${page##*/}
  name=${name%.1}
  for section in "${sections[@]}"; do
    grep -q "^$section\$" "$tmp/page.txt" || fail "$page has no $section section"
  done
  if command -v lexgrog >/dev/null 2>&1; then
    whatis=$(lexgrog "$page") || fail "lexgrog cannot read the NAME section of $page"
    grep -q "$name - " <<<"$whatis" || fail "the NAME section gives no '$name - ...' line: $whatis"
  fi
  echo "man page $page: renders without warnings, $(wc -l <"$tmp/page.txt") lines"
  ;;
lint-selftest)
  # scripts/lint in a small repository of its own: it must pass clean code and
  # fail, naming the file, on each kind of finding.
  src=$2
  for tool in git clang-format-14 clang-tidy-14; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed"
  done
  repo=$tmp/repo
  mkdir -p "$repo/scripts" "$repo/app" "$repo/build"
  cp "$src/scripts/lint" "$repo/scripts/"
  cp "$src/.clang-format" "$src/.clang-tidy" "$repo/"
  printf '%s\n' '#include <cstdio>' '' 'int twice(int v) { return 2 * v; }' >"$repo/app/clean.cpp"
  printf '%s\n' 'int   thrice( int v ){return 3*v;}' >"$repo/app/unformatted.cpp"
  printf '%s\n' 'int *none() { return 0; }' >"$repo/app/untidy.cpp"
  compdb() {
    local sep=""
    echo "["
    for f in "$@"; do
      printf '%s{"directory": "%s", "file": "%s/app/%s", "command": "c++ -std=c++20 -c %s/app/%s"}\n' \
        "$sep" "$repo/build" "$repo" "$f" "$repo" "$f"
      sep=","
    done
    echo "]"
  }
  run_lint() {
    (cd "$repo" && git init -q . && git add -A . && scripts/lint "$@") >"$tmp/lint.out" 2>&1
  }
  expect() {
    local want=$1 pattern=$2
    shift 2
    local got=0
    run_lint "$@" || got=$?
    if [ "$got" != "$want" ] || ! grep -q -- "$pattern" "$tmp/lint.out"; then
      cat "$tmp/lint.out"
      fail "scripts/lint $*: status $got (expected $want), output lacks '$pattern'"
    fi
  }

  mv "$repo/app/unformatted.cpp" "$repo/app/untidy.cpp" "$tmp/"
  compdb clean.cpp >"$repo/build/compile_commands.json"
  expect 0 'clang-format: 1 files formatted' --format-only
  expect 0 'clang-tidy: 1 files clean' --tidy-only build

  mv "$tmp/unformatted.cpp" "$repo/app/"
  expect 1 'unformatted.cpp' --format-only
  expect 1 'clang-format: 1 of 2 files are not formatted' --format-only

  mv "$tmp/untidy.cpp" "$repo/app/"
  compdb clean.cpp untidy.cpp >"$repo/build/compile_commands.json"
  expect 1 'untidy.cpp:1:.*modernize-use-nullptr' --tidy-only build
  expect 1 'clang-tidy: findings in 1 of 2 files' --tidy-only build
  expect 1 'not formatted' build
  echo "scripts/lint: passes clean code, fails on a format and on a tidy finding"
  ;;
*)
  fail "unknown mode '$mode'"
  ;;
esac
