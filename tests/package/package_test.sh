#!/usr/bin/env bash
# The Debian package of this build tree: built with cpack into a scratch folder, its contents
# and control fields listed and checked, lintian run on it (no errors allowed), installed with
# dpkg into a scratch root, and the installed binaries run.
#   package_test.sh BUILD_DIR INSTALL_PREFIX
set -euo pipefail
build=$1
prefix=$2
if [ "$prefix" != /usr ]; then
  echo "package: the tree installs to $prefix; the package needs -DCMAKE_INSTALL_PREFIX=/usr"
  exit 77
fi
for tool in cpack dpkg-deb dpkg dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "package: $tool missing"; exit 77; }
done
if ! command -v lintian >/dev/null; then
  [ "$(id -u)" -eq 0 ] || { echo "package: lintian missing (scripts/setup installs it)"; exit 77; }
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends lintian >/dev/null
fi
work=$(mktemp -d /tmp/vipagent-package.XXXXXX)
trap 'rm -rf "$work"' EXIT
pass=0
fail=0
check() {  # what command...
  local what=$1; shift
  if "$@"; then echo "PASS $what"; pass=$((pass + 1)); else echo "FAIL $what"; fail=$((fail + 1)); fi
}

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/out/vipagent_*_amd64.deb)
echo "package: $(basename "$deb")"
dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/contents"
for f in /usr/sbin/vipagent /usr/bin/vipagentctl /usr/lib/systemd/system/vipagent.service \
         /etc/vipagent/agent.yaml /var/log/vipagent/ /usr/share/doc/vipagent/README.md \
         /usr/share/doc/vipagent/copyright /usr/share/doc/vipagent/changelog.Debian.gz; do
  check "contains $f" grep -qx "$f" "$work/contents"
done
check "the configuration is a conffile" \
  bash -c "dpkg-deb --ctrl-tarfile '$deb' | tar -xO ./conffiles | grep -qx /etc/vipagent/agent.yaml"
dpkg-deb -e "$deb" "$work/control"
check "postinst is an executable maintainer script" test -x "$work/control/postinst"
# postinst against a systemctl that records its calls: an upgrade (configure OLD-VERSION) of a
# running agent sends SIGUSR2 to its main process (a release before restart in place is
# restarted instead); a first install or a stopped agent, nothing.
mkdir -p "$work/fakebin"
cat >"$work/fakebin/systemctl" <<'FAKE'
#!/bin/sh
echo "$*" >>"$CALLS"
[ "$1" != is-active ] || exit "$ACTIVE"
FAKE
chmod +x "$work/fakebin/systemctl"
postinst() {  # active calls-expected args...
  local active=$1 want=$2; shift 2
  rm -f "$work/calls"; touch "$work/calls"
  PATH="$work/fakebin:$PATH" CALLS="$work/calls" ACTIVE=$active sh "$work/control/postinst" "$@" &&
    [ "$(cat "$work/calls")" = "$want" ]
}
kill_call="is-active --quiet vipagent.service
kill --signal=SIGUSR2 --kill-who=main vipagent.service"
check "postinst: an upgrade of a running agent restarts it in place" postinst 0 "$kill_call" configure 0.9.0-1
check "postinst: an upgrade from a release without restart in place restarts the service" \
  postinst 0 "is-active --quiet vipagent.service
restart vipagent.service" configure 0.1.0-1
check "postinst: an upgrade of a stopped agent starts nothing" \
  postinst 3 "is-active --quiet vipagent.service" configure 0.9.0-1
check "postinst: a first install starts nothing" postinst 0 "" configure
check "postinst: abort-upgrade starts nothing" postinst 0 "" abort-upgrade 0.9.0-1
depends=$(dpkg-deb -f "$deb" Depends)
check "dependencies computed from the libraries ($depends)" \
  bash -c "grep -q 'libc6 (>=' <<<'$depends' && grep -q 'libcurl4' <<<'$depends'"
check "each dependency listed once" \
  bash -c "tr ',' '\n' <<<'$depends' | awk '{print \$1}' | sort | uniq -d | grep -q . && exit 1 || exit 0"
maintainer=$(dpkg-deb -f "$deb" Maintainer)
check "a Maintainer with a name and an address off this host ($maintainer)" \
  bash -c "grep -Eq '^[^<]+ <[^@]+@[^>]+\.[a-z]+>$' <<<'$maintainer' && ! grep -q localhost <<<'$maintainer'"
lintian "$deb" >"$work/lintian" 2>&1 || true
check "lintian finds no errors ($(grep -c '^E:' "$work/lintian") errors)" \
  bash -c "! grep -q '^E:' '$work/lintian' && grep -q . <(lintian --version)"
grep '^[EW]:' "$work/lintian" || true

root="$work/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
check "dpkg installs it into a scratch root" \
  dpkg --root="$root" --force-depends --force-script-chrootless -i "$deb"
check "the installed binary is stripped" \
  bash -c "! file '$root/usr/sbin/vipagent' | grep -q 'not stripped'"
version=$("$root/usr/sbin/vipagent" -version)
check "vipagent -version prints the version and build ($version)" \
  bash -c "grep -Eq '^vipagent [0-9]+\.[0-9]+\.[0-9]+ \(build .+\)$' <<<'$version'"
check "the installed unit runs the installed binary with the installed configuration" \
  grep -q "^ExecStart=/usr/sbin/vipagent -config /etc/vipagent/agent.yaml" \
  "$root/usr/lib/systemd/system/vipagent.service"
check "the copyright file is machine-readable" \
  grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  "$root/usr/share/doc/vipagent/copyright"
check "the changelog's first entry is the package's version" \
  bash -c "zcat '$root/usr/share/doc/vipagent/changelog.Debian.gz' | head -1 | grep -q '^vipagent ($(dpkg-deb -f "$deb" Version)) '"
check "the installed unit checks the configuration before a reload" \
  grep -qx "ExecReload=/usr/sbin/vipagent -check-config -config /etc/vipagent/agent.yaml" \
  "$root/usr/lib/systemd/system/vipagent.service"
check "vipagentctl runs" bash -c "'$root/usr/bin/vipagentctl' -help 2>&1 | grep -q '^usage: vipagentctl'"
echo "package: $pass passed, $fail failed"
[ "$fail" -eq 0 ]
