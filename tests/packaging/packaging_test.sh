#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Checks of what a user installs: the staged install tree, the udev rule, the
# Debian package and lintian's view of it, the man pages, and the package
# installed with apt, run and purged.
#
#   packaging_test.sh install BUILD_DIR RULES_DIR [MODULE_DIR]
#   packaging_test.sh udev RULES_FILE
#   packaging_test.sh rulecheck-selftest
#   packaging_test.sh deb BUILD_DIR RULES_DIR
#   packaging_test.sh system BUILD_DIR RULES_DIR INSTALLED_TEST
#   packaging_test.sh soapy-deb BUILD_DIR MODULE_DIR
#   packaging_test.sh soapy-system BUILD_DIR MODULE_DIR
#   packaging_test.sh man MAN_PAGE "SECTION|SECTION|..."
#   packaging_test.sh spdx SOURCE_DIR
#   packaging_test.sh lint-selftest SOURCE_DIR
#
# RULES_DIR is where the udev rule lands, relative to the root of an install
# into the prefix /usr (usr/lib/udev/rules.d, or lib/udev/rules.d for the
# packaged build). INSTALLED_TEST is the test binary run against the
# installed package. MODULE_DIR, when the SoapySDR module is built, is where
# a whole install puts it (it has a package of its own, not this one).
#
# Exit status 0 passes, 77 skips (a tool this machine lacks, or not root for
# the system install), anything else fails.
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

# What an install into the prefix /usr holds, and nothing else: no test,
# benchmark or tool binary.
# The documents of docs/ (and their pictures) go with the README that links
# to them.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
expected_files() {
  local rules_dir=$1
  printf '%s\n' \
    usr/bin/virazodi \
    usr/bin/virazodi-demo \
    usr/bin/virazodi-link \
    usr/bin/virazodi-link-demo \
    usr/lib/virazodi/virazodi-emu \
    usr/lib/virazodi/virazodi-link-emu \
    "$rules_dir/$rule_name" \
    usr/share/applications/org.example.virazodi.demo.desktop \
    usr/share/doc/virazodi/README.md \
    usr/share/doc/virazodi/changelog.gz \
    usr/share/doc/virazodi/copyright \
    usr/share/doc/virazodi/emu/README.md \
    usr/share/man/man1/virazodi.1.gz \
    usr/share/man/man1/virazodi-demo.1.gz \
    usr/share/man/man1/virazodi-link.1.gz \
    usr/share/man/man1/virazodi-link-demo.1.gz \
    usr/share/metainfo/org.example.virazodi.metainfo.xml \
    usr/share/virazodi/tebo_4c.bin
  local doc
  for doc in "$source_dir"/docs/*.md "$source_dir"/docs/*.png "$source_dir"/docs/*.7; do
    [ -f "$doc" ] && echo "usr/share/doc/virazodi/docs/${doc##*/}"
  done
}

# Every relative link of an installed Markdown file leads to an installed file.
check_doc_links() {
  local doc_dir=$1 md target
  for md in "$doc_dir"/README.md "$doc_dir"/docs/*.md "$doc_dir"/emu/README.md; do
    while IFS= read -r target; do
      case $target in "" | http:* | https:* | mailto:*) continue ;; esac
      [ -e "$(dirname "$md")/$target" ] || fail "${md#"$doc_dir"/} links to $target, which is not installed"
    done < <(grep -o '](\([^)#]*\)' "$md" | sed 's/^](//')
  done
}

# The SoapySDR module's package: the module where SoapySDR looks for it, and
# its own copyright file and changelog.
module_package=soapysdr0.8-module-virazodi
module_files() {
  printf '%s\n' \
    "usr/$1/libvirazodiSupport.so" \
    usr/share/doc/$module_package/changelog.gz \
    usr/share/doc/$module_package/copyright \
    usr/share/man/man7/virazodi-soapy.7.gz
}

needed_libs() {
  readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'
}

# The installed programs must be the ones that talk to the real bridge:
# linked against the system's libusb-1.0, and virazodi against libX11 (the
# link checker against no X library at all). The demo's program has the
# emulator in place of libusb.
check_program_binary() {
  local bin=$1
  local libs=${2:-libusb-1.0.so.0 libX11.so.6}
  [ -x "$bin" ] || fail "$bin is not executable"
  file -b "$bin" | grep -q '^ELF .*executable' || fail "$bin is not an ELF executable: $(file -b "$bin")"
  local needed
  needed=$(needed_libs "$bin")
  for lib in $libs; do
    grep -qx "$lib" <<<"$needed" || fail "$bin does not link $lib (it links: $(echo $needed))"
  done
}
# The link's demo draws nothing: it links no X library (second argument "link").
check_emulator_binary() {
  local bin=$1 kind=${2:-display}
  [ -x "$bin" ] || fail "$bin is not executable"
  local needed
  needed=$(needed_libs "$bin")
  if [ "$kind" = link ]; then
    if grep -q '^libX11' <<<"$needed"; then fail "$bin links libX11"; fi
  else
    grep -qx libX11.so.6 <<<"$needed" || fail "$bin does not link libX11.so.6 (it links: $(echo $needed))"
  fi
  if grep -q '^libusb' <<<"$needed"; then fail "$bin links the system's libusb, not the emulator"; fi
}

# The compressed files are what gzip -9n makes of their source: no name, no
# time stamp.
check_gzipped() {
  local gz=$1
  gzip -t "$gz" || fail "$gz is not a valid gzip file"
  # Byte 3 holds the flags (FNAME = 8), bytes 4 to 7 the time stamp.
  local head
  head=$(od -An -tx1 -N8 "$gz" | tr -d ' \n')
  [ "${head:6:2}" = 00 ] || fail "$gz stores a file name (gzip without -n)"
  [ "${head:8:8}" = 00000000 ] || fail "$gz stores a time stamp (gzip without -n)"
}

# lintian on the package: every tag on stdout, and no error or warning.
check_lintian() {
  local deb=$1 out=$2
  command -v lintian >/dev/null 2>&1 || fail "lintian is missing (scripts/deps installs it)"
  # Its status only says whether it found errors; the tags are read instead.
  lintian --display-info --tag-display-limit 0 "$deb" >"$out" 2>"$tmp/lintian.err" || true
  grep -v 'running with root privileges' "$tmp/lintian.err" >&2 || true
  if grep -q '^[EW]: ' "$out"; then
    cat "$out"
    fail "lintian reports errors or warnings on ${deb##*/}"
  fi
  sed 's/^/lintian: /' "$out"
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
  # Only add and change events, as the rules of Debian's packages do: the
  # first rule skips the others, up to a label that exists.
  local first
  first=$(grep -Ev '^[[:space:]]*(#|$)' "$file" | head -n1)
  [ "$first" = 'ACTION!="add|change", GOTO="virazodi_end"' ] ||
    fail "the first rule of $file is not the ACTION guard: $first"
  grep -Eq '^LABEL="virazodi_end"$' "$file" || fail "no LABEL=\"virazodi_end\" in $file"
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

# Builds the package from BUILD_DIR into $tmp/out; sets deb to its path.
build_deb() {
  local build=$1
  cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/out" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack -G DEB failed"; }
  local debs=("$tmp"/out/virazodi_*.deb)
  [ -f "${debs[0]}" ] || { cat "$tmp/cpack.log"; fail "cpack made no virazodi_*.deb"; }
  deb=${debs[0]}
}

# The module's package from BUILD_DIR into $tmp/sout; sets deb to its path.
build_module_deb() {
  local build=$1
  cpack -G DEB --config "$build/soapy/CPackConfig.cmake" -B "$tmp/sout" >"$tmp/cpack.log" 2>&1 ||
    { cat "$tmp/cpack.log"; fail "cpack -G DEB of the module failed"; }
  local debs=("$tmp"/sout/${module_package}_*.deb)
  [ -f "${debs[0]}" ] || { cat "$tmp/cpack.log"; fail "cpack made no ${module_package}_*.deb"; }
  deb=${debs[0]}
}

# dpkg-deb -c lists exactly the expected files.
check_contents() {
  local deb=$1 rules_dir=$2
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$tmp/contents"
  expected_files "$rules_dir" | sort >"$tmp/expected"
  diff -u "$tmp/expected" "$tmp/contents" || fail "the package's files differ from the expected ones (- expected, + found)"
}

mode=${1:-}
case "$mode" in
install)
  build=$2
  rules_dir=$3
  module_dir=${4:-}
  stage=$tmp/stage
  DESTDIR=$stage cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
    { cat "$tmp/install.log"; fail "cmake --install failed"; }
  (cd "$stage" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort) >"$tmp/found"
  { expected_files "$rules_dir"; [ -z "$module_dir" ] || module_files "$module_dir"; } | sort >"$tmp/expected"
  diff -u "$tmp/expected" "$tmp/found" || fail "the install tree differs from the expected one (- expected, + found)"
  check_program_binary "$stage/usr/bin/virazodi"
  check_program_binary "$stage/usr/bin/virazodi-link" libusb-1.0.so.0
  ! grep -q 'libX11' <<<"$(readelf -d "$stage/usr/bin/virazodi-link")" || fail "virazodi-link links libX11"
  check_emulator_binary "$stage/usr/lib/virazodi/virazodi-emu"
  cmp -s "$stage/$rules_dir/$rule_name" "$(dirname "$0")/../../scripts/udev/$rule_name" ||
    fail "the installed rule differs from scripts/udev/$rule_name"
  check_rule "$stage/$rules_dir/$rule_name"
  [ -s "$stage/usr/share/virazodi/tebo_4c.bin" ] || fail "the demo image is empty"
  for gz in "$stage"/usr/share/man/man1/*.gz "$stage"/usr/share/doc/virazodi/changelog.gz; do check_gzipped "$gz"; done
  check_emulator_binary "$stage/usr/lib/virazodi/virazodi-link-emu" link
  # The demos find their programs and the image relative to themselves, and
  # speak of themselves in their help and version.
  for name in virazodi virazodi-link; do
    demo=$stage/usr/bin/$name-demo
    sh -n "$demo" || fail "$demo does not parse"
    program_dir=$(sed -n 's|^program=$here/\(.*\)/'"$name"'-emu$|\1|p' "$demo")
    data_dir=$(sed -n 's|^cd "$here/\(.*\)"$|\1|p' "$demo")
    [ -x "$stage/usr/bin/$program_dir/$name-emu" ] || fail "$demo looks for the program in $program_dir/"
    [ -f "$stage/usr/bin/$data_dir/tebo_4c.bin" ] || fail "$demo looks for the image in $data_dir/"
    "$demo" --version | grep -qx "$name-demo [0-9.]*" || fail "$demo --version: $("$demo" --version)"
    "$demo" --help >"$tmp/help" || fail "$demo --help failed"
    grep -q "^Usage: $name-demo " "$tmp/help" && grep -q '^Options:' "$tmp/help" ||
      { cat "$tmp/help"; fail "$demo --help does not give the demo's usage and the options"; }
  done
  # Every emulator variable the README offers is in the demos' man page.
  page=$(zcat "$stage/usr/share/man/man1/virazodi-demo.1.gz")
  for variable in $(sed -n 's/^| `\(RXEMU_[A-Z_]*\).*/\1/p' "$source_dir/README.md" | sort -u); do
    grep -q "^\.B $variable\$" <<<"$page" || fail "man virazodi-demo does not list $variable"
  done
  check_doc_links "$stage/usr/share/doc/virazodi"
  if command -v appstreamcli >/dev/null 2>&1; then
    appstreamcli validate-tree --no-net --pedantic "$stage" >"$tmp/appstream" 2>&1 ||
      { cat "$tmp/appstream"; fail "appstreamcli does not validate the AppStream metadata"; }
    if grep -Eq '^ *[EWI]: ' "$tmp/appstream"; then cat "$tmp/appstream"; fail "appstreamcli reports issues"; fi
  else
    echo "appstreamcli is missing (package appstream): the AppStream metadata is not validated"
  fi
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
  rules_dir=$3
  for tool in cpack dpkg-deb dpkg-shlibdeps file; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (packages dpkg-dev and file)"
  done
  build_deb "$build"
  dpkg-deb -I "$deb" >"$tmp/info"
  depends=$(sed -n 's/^ Depends: //p' "$tmp/info")
  # Package names only, without the version constraints.
  names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
  for dep in libusb-1.0-0 libx11-6 libssl3 libc6 libstdc++6; do
    grep -qxF "$dep" <<<"$names" || { cat "$tmp/info"; fail "Depends lacks $dep: $depends"; }
  done
  grep -q '^ Package: virazodi$' "$tmp/info" || fail "the package is not called virazodi"
  grep -Eq '^ Maintainer: .+ <[^@ ]+@[^@ ]+\.[a-z]+>$' "$tmp/info" ||
    { cat "$tmp/info"; fail "the Maintainer has no address"; }
  for script in postinst postrm; do
    grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " "$tmp/info" ||
      { cat "$tmp/info"; fail "no executable $script (it reloads the udev rules)"; }
  done
  check_contents "$deb" "$rules_dir"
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
  check_emulator_binary "$tmp/x/usr/lib/virazodi/virazodi-emu"
  check_lintian "$deb" "$tmp/lintian.txt"
  # A build with Debian's hardening flags (the packaged one, the arm64 one)
  # gives a package in which lintian finds none missing.
  if grep -q '^VIRAZODI_HARDENING:BOOL=ON$' "$build/CMakeCache.txt" && grep -q 'hardening-no-' "$tmp/lintian.txt"; then
    fail "the package of a hardened build lacks hardening flags"
  fi
  echo "package ${deb##*/}: Depends: $depends"
  ;;
system)
  build=$2
  rules_dir=$3
  installed_test=$4
  [ "$(id -u)" = 0 ] || skip "the package is installed with apt, which needs root"
  for tool in apt-get dpkg-query flock; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is missing"
  done
  # A shared machine: one such test at a time, and never over a virazodi
  # that someone installed for use.
  lockdir=/run/lock
  [ -d "$lockdir" ] && [ -w "$lockdir" ] || lockdir=/tmp
  exec 9>"$lockdir/virazodi-package-test.lock"
  flock -w 900 9 || fail "another package test holds $lockdir/virazodi-package-test.lock"
  if dpkg-query -W -f='${Status}' virazodi 2>/dev/null | grep -q 'ok installed'; then
    skip "virazodi is installed on this machine: not replacing it"
  fi
  started=$(date +%s)
  build_deb "$build"
  check_contents "$deb" "$rules_dir"
  check_lintian "$deb" "$tmp/lintian.txt"
  # The packaged build carries Debian's hardening: lintian names none missing.
  if grep -q 'hardening-no-' "$tmp/lintian.txt"; then fail "the packaged build lacks hardening flags"; fi
  mkdir "$tmp/x"
  dpkg-deb -x "$deb" "$tmp/x"
  for bin in usr/bin/virazodi usr/bin/virazodi-link usr/lib/virazodi/virazodi-emu usr/lib/virazodi/virazodi-link-emu; do
    readelf -lW "$tmp/x/$bin" | grep -q 'GNU_RELRO' || fail "$bin has no RELRO segment"
    readelf -dW "$tmp/x/$bin" | grep -Eq 'FLAGS.*\bNOW\b' || fail "$bin is not linked with -z now"
  done

  purge() {
    apt-get -o DPkg::Lock::Timeout=600 purge -y virazodi >"$tmp/purge.log" 2>&1 || cat "$tmp/purge.log"
  }
  trap 'purge; rm -rf "$tmp"' EXIT
  # apt's download user must be able to read the file.
  chmod 755 "$tmp" "$(dirname "$deb")"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    "$deb" </dev/null >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "apt-get install failed"; }
  dpkg-query -W -f='${Status} ${Version}\n' virazodi | grep -q '^install ok installed 0' ||
    fail "virazodi is not installed after apt-get install"
  # Without a running udevd the postinst says what to do; with one, nothing.
  if command -v udevadm >/dev/null 2>&1 && udevadm control --ping --timeout=5 >/dev/null 2>&1; then
    if grep -q 'udevd is not running' "$tmp/install.log"; then fail "postinst: udevd runs, yet it says it does not"; fi
  else
    grep -q '^virazodi: udevd is not running: .*unplug and replug' "$tmp/install.log" ||
      { cat "$tmp/install.log"; fail "postinst does not tell the user to replug the bridge without udevd"; }
  fi
  for f in $(expected_files "$rules_dir"); do [ -e "/$f" ] || fail "/$f is not installed"; done

  "$installed_test" || fail "the installed package does not work"

  purge
  trap 'rm -rf "$tmp"' EXIT
  if dpkg-query -W -f='${Status}' virazodi 2>/dev/null | grep -qv 'not-installed'; then
    fail "dpkg still knows virazodi after the purge: $(dpkg-query -W -f='${Status}' virazodi)"
  fi
  for f in $(expected_files "$rules_dir"); do [ ! -e "/$f" ] || fail "/$f is left after the purge"; done
  for d in /usr/lib/virazodi /usr/share/virazodi /usr/share/doc/virazodi; do
    [ ! -e "$d" ] || fail "$d is left after the purge"
  done
  left=$(ls /var/lib/dpkg/info/virazodi.* 2>/dev/null || true)
  [ -z "$left" ] || fail "dpkg's records are left after the purge: $left"
  echo "package ${deb##*/}: lintian clean, installed with apt, demo and program run, purged without a trace" \
    "($(($(date +%s) - started)) s)"
  ;;
soapy-deb)
  # The SoapySDR module's own package.
  build=$2
  module_dir=$3
  for tool in cpack dpkg-deb dpkg-shlibdeps nm readelf; do
    command -v "$tool" >/dev/null 2>&1 || fail "$tool is missing (packages dpkg-dev and binutils)"
  done
  build_module_deb "$build"
  dpkg-deb -I "$deb" >"$tmp/info"
  grep -q "^ Package: $module_package\$" "$tmp/info" || { cat "$tmp/info"; fail "the package is not called $module_package"; }
  depends=$(sed -n 's/^ Depends: //p' "$tmp/info")
  names=$(sed 's/ *([^)]*)//g; s/, */\n/g' <<<"$depends")
  for dep in libsoapysdr0.8 libusb-1.0-0 libc6 libstdc++6; do
    grep -qxF "$dep" <<<"$names" || { cat "$tmp/info"; fail "Depends lacks $dep: $depends"; }
  done
  ! grep -q 'libx11' <<<"$names" || fail "the module's package depends on libX11: $depends"
  # As Debian's modules, for SoapySDR's packages that ask for any module.
  grep -q "^ Provides: soapysdr[0-9.]*-module\$" "$tmp/info" || { cat "$tmp/info"; fail "the package does not provide soapysdr*-module"; }
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$tmp/contents"
  module_files "$module_dir" | sort >"$tmp/expected"
  diff -u "$tmp/expected" "$tmp/contents" || fail "the module package's files differ (- expected, + found)"
  mkdir "$tmp/x"
  dpkg-deb -x "$deb" "$tmp/x"
  so=$tmp/x/usr/$module_dir/libvirazodiSupport.so
  file -b "$so" | grep -q 'ELF .*shared object' || fail "$so is not a shared object: $(file -b "$so")"
  needed=$(needed_libs "$so")
  for lib in libusb-1.0.so.0 libSoapySDR.so.0.8; do
    grep -qx "$lib" <<<"$needed" || fail "the module does not link $lib (it links: $(echo $needed))"
  done
  # The libusb functions come from the system's library: the module defines
  # none of them, nor any of the program's own functions, only SoapySDR's
  # entry points.
  if nm -D --defined-only "$so" | awk '{ print $3 }' | grep -E '^(libusb_|ft2232_|session_|_ZN7vzsoapy)'; then
    fail "the module exports its internals"
  fi
  arch=$(dpkg-deb -f "$deb" Architecture)
  machine=$(readelf -h "$so" | sed -n 's/^ *Machine: *//p')
  case "$machine" in
  *X86-64*) want=amd64 ;;
  *AArch64*) want=arm64 ;;
  *) want=$arch ;;
  esac
  [ "$arch" = "$want" ] || fail "the package is labelled $arch but its module is for $machine"
  check_gzipped "$tmp/x/usr/share/doc/$module_package/changelog.gz"
  check_gzipped "$tmp/x/usr/share/man/man7/virazodi-soapy.7.gz"
  check_lintian "$deb" "$tmp/lintian.txt"
  echo "package ${deb##*/}: Depends: $depends"
  ;;
soapy-system)
  # Installed with apt, the module is where SoapySDR's own tools find it.
  build=$2
  module_dir=$3
  [ "$(id -u)" = 0 ] || skip "the package is installed with apt, which needs root"
  command -v SoapySDRUtil >/dev/null 2>&1 || skip "SoapySDRUtil is missing (package soapysdr-tools)"
  lockdir=/run/lock
  [ -d "$lockdir" ] && [ -w "$lockdir" ] || lockdir=/tmp
  exec 9>"$lockdir/virazodi-package-test.lock"
  flock -w 900 9 || fail "another package test holds $lockdir/virazodi-package-test.lock"
  if dpkg-query -W -f='${Status}' "$module_package" 2>/dev/null | grep -q 'ok installed'; then
    skip "$module_package is installed on this machine: not replacing it"
  fi
  build_module_deb "$build"
  check_lintian "$deb" "$tmp/lintian.txt"
  if grep -q 'hardening-no-' "$tmp/lintian.txt"; then fail "the packaged module lacks hardening flags"; fi
  purge() {
    apt-get -o DPkg::Lock::Timeout=600 purge -y "$module_package" >"$tmp/purge.log" 2>&1 || cat "$tmp/purge.log"
  }
  trap 'purge; rm -rf "$tmp"' EXIT
  chmod 755 "$tmp" "$(dirname "$deb")"
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y --no-install-recommends \
    "$deb" </dev/null >"$tmp/install.log" 2>&1 || { cat "$tmp/install.log"; fail "apt-get install failed"; }
  env -u SOAPY_SDR_PLUGIN_PATH SoapySDRUtil --info >"$tmp/info.txt" 2>&1 || { cat "$tmp/info.txt"; fail "SoapySDRUtil --info failed"; }
  grep -Eq "^Module found: /usr/$module_dir/libvirazodiSupport.so " "$tmp/info.txt" ||
    { cat "$tmp/info.txt"; fail "SoapySDR does not find the installed module in /usr/$module_dir"; }
  env -u SOAPY_SDR_PLUGIN_PATH SoapySDRUtil --check=virazodi >"$tmp/check.txt" 2>&1 ||
    { cat "$tmp/check.txt"; fail "SoapySDRUtil --check=virazodi failed"; }
  purge
  trap 'rm -rf "$tmp"' EXIT
  [ ! -e "/usr/$module_dir/libvirazodiSupport.so" ] || fail "the module is left after the purge"
  [ ! -e "/usr/share/doc/$module_package" ] || fail "/usr/share/doc/$module_package is left after the purge"
  echo "package ${deb##*/}: installed with apt, found and checked by SoapySDRUtil, purged"
  ;;
man)
  page=$2
  IFS='|' read -r -a sections <<<"$3"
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
  for section in "${sections[@]}"; do
    grep -q "^$section\$" "$tmp/page.txt" || fail "$page has no $section section"
  done
  if command -v lexgrog >/dev/null 2>&1; then
    whatis=$(lexgrog "$page") || fail "lexgrog cannot read the NAME section of $page"
    name=${page##*/}
    name=${name%.*}
    grep -q "$name - " <<<"$whatis" || fail "the NAME section gives no '$name - ...' line: $whatis"
  fi
  echo "man page $page: renders without warnings, $(wc -l <"$tmp/page.txt") lines"
  ;;
spdx)
  # Every source file of the tree starts with its licence line, right under
  # a #! or <?xml line if it has one.
  src=$2
  { command -v git >/dev/null 2>&1 && git -C "$src" rev-parse --git-dir >/dev/null 2>&1; } ||
    skip "$src is not a git checkout"
  bad=0
  checked=0
  while IFS= read -r f; do
    case "$f" in
      *.cpp | *.h) marker='//' ;;
      CMakeLists.txt | */CMakeLists.txt | *.cmake | *.rules | *.sh | *.in | scripts/* | .ci/run | tests/e2e/measure)
        marker='#' ;;
      *.1) marker='.\"' ;;
      *.xml) marker='<!--' ;;
      *) continue ;;
    esac
    [ -f "$src/$f" ] || continue
    want="$marker SPDX-License-Identifier: MIT"
    [ "$marker" = '<!--' ] && want='<!-- SPDX-License-Identifier: MIT -->'
    mapfile -t head < <(head -n 3 "$src/$f")
    at=0
    case "${head[0]:-}" in '#!'* | '<?xml'*) at=1 ;; esac
    checked=$((checked + 1))
    if [ "${head[$at]:-}" != "$want" ]; then
      echo "$f:$((at + 1)): expected \"$want\"" >&2
      bad=$((bad + 1))
    fi
  done < <(git -C "$src" ls-files)
  [ "$bad" = 0 ] || fail "$bad of $checked source files lack the licence line at their top"
  echo "licence line: in all $checked source files"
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

  # A library folder that includes a program's header breaks the include rule.
  mkdir -p "$repo/usb"
  printf '%s\n' '#include "app/app.h"' >"$repo/usb/upward.cpp"
  expect 1 'usb/upward.cpp:1: includes "app/app.h", which usb/ may not' --format-only
  expect 1 'includes: 1 break the folders' --format-only
  rm "$repo/usb/upward.cpp"
  expect 0 'includes: every folder includes only what it may' --format-only

  mv "$tmp/unformatted.cpp" "$repo/app/"
  expect 1 'unformatted.cpp' --format-only
  expect 1 'clang-format: 1 of 2 files are not formatted' --format-only

  mv "$tmp/untidy.cpp" "$repo/app/"
  compdb clean.cpp untidy.cpp >"$repo/build/compile_commands.json"
  expect 1 'untidy.cpp:1:.*modernize-use-nullptr' --tidy-only build
  expect 1 'clang-tidy: findings in 1 of 2 files' --tidy-only build
  expect 1 'not formatted' build
  echo "scripts/lint: passes clean code, fails on an include, a format and a tidy finding"
  ;;
*)
  fail "unknown mode '$mode'"
  ;;
esac
