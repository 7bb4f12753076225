#!/usr/bin/env bash
# Runs the README's two commands on a fresh Debian 13 (trixie), the way a
# user with a new machine would: a minimal root made with debootstrap (git,
# ca-certificates and python3, as a cloud image has) in build-deb13/root,
# the commit checked out here cloned into it, and there
# `bash scripts/run_example.sh` then `bash scripts/test.sh` (release build,
# its ctest suite, the Python suite on the system's CPython 3.13, the install
# tests; warnings are errors, as in every CI leg). Needs root (CI runs as
# root); installs debootstrap where it is missing. scripts/test.sh runs it
# with QMK_WITH_DEBIAN13=1 (CI's .ci/run sets it).
#
# Safe to rerun: a root whose debootstrap did not finish is made anew, one
# that did is reused (the packages it installed stay; the clone is made
# anew). The mounts (/proc, /dev, /dev/pts, /dev/shm, /sys) are made in a
# mount namespace of the script's own, so they go when it ends however it
# ends, and a trap unmounts them too. QMK_DEB13_DIR names another directory
# for the root. The packages come from the Debian mirror this machine's apt
# sources name, else from debootstrap's default one; QMK_DEB13_MIRROR names
# another.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
dir=${QMK_DEB13_DIR:-$root/build-deb13}
rootfs=$dir/root

if [ "$(id -u)" -ne 0 ]; then
  echo "debian13: needs root (debootstrap, chroot, mounts)" >&2
  exit 1
fi
# Into a mount namespace of its own, with private propagation: nothing
# mounted below reaches the host's mount table, and all of it goes with
# the namespace.
if [ -z "${QMK_DEB13_IN_NS:-}" ]; then
  QMK_DEB13_IN_NS=1 exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" "$@"
fi

mounts=(proc sys dev dev/pts dev/shm)
unmount_all() {
  local i m
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    m=$rootfs/${mounts[i]}
    if mountpoint -q "$m" 2>/dev/null; then
      umount "$m" 2>/dev/null || umount -l "$m" || true
    fi
  done
}
# Nothing may be mounted below the root before it is removed or remade.
assert_unmounted() {
  if grep -q " $rootfs/" /proc/mounts; then
    echo "debian13: still mounted below $rootfs:" >&2
    grep " $rootfs/" /proc/mounts >&2
    exit 1
  fi
}
trap unmount_all EXIT
unmount_all
assert_unmounted

# The Debian mirror this machine's apt sources name (one near it, or the one
# its network reaches): the first http(s) URI of a `deb` entry, one-line
# (*.list) or deb822 (*.sources), for a suite of Debian's own archive (this
# release's codename, stable, testing, unstable or sid; not -updates or
# -security, nor another vendor's archive). Nothing on a system that is not
# Debian or names none.
host_debian_mirror() {
  local id codename suites f uri
  id=$(. /etc/os-release 2>/dev/null && echo "${ID:-}")
  codename=$(. /etc/os-release 2>/dev/null && echo "${VERSION_CODENAME:-}")
  [ "$id" = debian ] || return 0
  suites=" $codename stable testing unstable sid "
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*; do
    [ -f "$f" ] || continue
    case $f in
      */sources.list | *.list)
        uri=$(awk -v suites="$suites" '
          { sub(/#.*/, "") }
          $1 == "deb" {
            i = 2
            if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
            if ($i ~ /^https?:\/\// && index(suites, " " $(i + 1) " ")) { print $i; exit }
          }' "$f") ;;
      *.sources)
        uri=$(awk -v suites="$suites" '
          BEGIN { RS = ""; FS = "\n" }
          {
            split("", v); key = ""
            for (i = 1; i <= NF; i++) {
              if ($i ~ /^#/) continue
              if ($i ~ /^[ \t]/) { if (key != "") v[key] = v[key] " " $i; continue }
              key = tolower($i); sub(/:.*/, "", key)
              val = $i; sub(/^[^:]*:[ \t]*/, "", val); v[key] = val
            }
            if (tolower(v["enabled"]) == "no" || (" " v["types"] " ") !~ /[ \t]deb[ \t]/) next
            ns = split(v["suites"], s, /[ \t]+/); nu = split(v["uris"], u, /[ \t]+/)
            for (j = 1; j <= ns; j++) {
              if (s[j] == "" || !index(suites, " " s[j] " ")) continue
              for (k = 1; k <= nu; k++) if (u[k] ~ /^https?:\/\//) { print u[k]; exit }
            }
          }' "$f") ;;
      *) continue ;;
    esac
    if [ -n "$uri" ]; then
      echo "$uri"
      return 0
    fi
  done
}
mirror=${QMK_DEB13_MIRROR:-$(host_debian_mirror)}

start=$SECONDS
if ! command -v debootstrap >/dev/null; then
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
fi
if [ ! -e "$dir/.debootstrapped" ]; then
  rm -rf --one-file-system "$rootfs"
  mkdir -p "$dir"
  echo "== debian13: debootstrap trixie (minbase, git, ca-certificates, python3) into $rootfs" \
    "from ${mirror:-the default mirror of debootstrap}"
  debootstrap --variant=minbase --include=git,ca-certificates,python3 trixie "$rootfs" ${mirror:+"$mirror"} \
    > "$dir/debootstrap.log" 2>&1 || { tail -20 "$dir/debootstrap.log" >&2; exit 1; }
  # Services that packages would start (nginx, tinyproxy) are not started
  # in the root: the tests start their own on free ports.
  printf '#!/bin/sh\nexit 101\n' > "$rootfs/usr/sbin/policy-rc.d"
  chmod +x "$rootfs/usr/sbin/policy-rc.d"
  touch "$dir/.debootstrapped"
fi
cp /etc/resolv.conf "$rootfs/etc/resolv.conf"
cp /etc/hosts "$rootfs/etc/hosts"
# The certificate authorities this machine adds to Debian's (a proxy's of
# the network the registries are reached through) are the root's too.
if compgen -G "/usr/local/share/ca-certificates/*.crt" >/dev/null; then
  cp /usr/local/share/ca-certificates/*.crt "$rootfs/usr/local/share/ca-certificates/"
  chroot "$rootfs" update-ca-certificates >/dev/null 2>&1 || { echo "debian13: update-ca-certificates failed" >&2; exit 1; }
fi

mount -t proc proc "$rootfs/proc"
mount -t sysfs sysfs "$rootfs/sys"
mount --bind /dev "$rootfs/dev"
mount --bind /dev/pts "$rootfs/dev/pts"
mount -t tmpfs -o mode=1777,nosuid,nodev shm "$rootfs/dev/shm"

# The commit checked out here, cloned anew (what a user's `git clone` has:
# nothing ignored, nothing uncommitted).
rev=$(git -C "$root" rev-parse HEAD)
rm -rf "$rootfs/work/qmk"
mkdir -p "$rootfs/work"
git clone -q --no-checkout "$root" "$rootfs/work/qmk"
git -C "$rootfs/work/qmk" checkout -q --detach "$rev"
echo "== debian13: $(git -C "$root" log -1 --format='%h %s' "$rev")"

# A clean environment, as a user's login would have, on the root's own
# python3 (3.13), with this machine's proxy and certificate settings (for
# pip, npm and git). QMK_WERROR=1 for both: the example's build is the one
# the tests then reuse, and warnings are errors in CI.
pass=()
for v in http_proxy https_proxy no_proxy HTTP_PROXY HTTPS_PROXY NO_PROXY SSL_CERT_FILE SSL_CERT_DIR \
         PIP_CERT REQUESTS_CA_BUNDLE CURL_CA_BUNDLE NODE_EXTRA_CA_CERTS GIT_SSL_CAINFO; do
  if [ -n "${!v:-}" ]; then pass+=("$v=${!v}"); fi
done
chroot "$rootfs" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  LANG=C.UTF-8 TERM="${TERM:-dumb}" QMK_WERROR=1 "${pass[@]}" \
  bash -c 'set -e; cd /work/qmk; cat /etc/debian_version; python3 --version
           bash scripts/run_example.sh
           bash scripts/test.sh'
echo "== debian13: passed in $((SECONDS - start)) s"
