#!/usr/bin/env bash
# Prints the path of a Debian 12 root file system (debootstrap minbase) with systemd and the
# packages named on the command line, ready to boot with `systemd-nspawn --boot`.
#
# It is built from this machine's own apt sources (or SKYVANE_DEBIAN_MIRROR) and kept under
# SKYVANE_ROOTFS_CACHE (default /var/cache/skyvane-test), one folder per package list, so the next
# run with the same list reuses it; folders for other lists are removed. Boot it with
# --volatile=overlay (or a copy): the cached tree must stay as built. Needs root and debootstrap.
set -euo pipefail

suite=bookworm
cache=${SKYVANE_ROOTFS_CACHE:-/var/cache/skyvane-test}

die() { echo "container-rootfs: $*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "needs root (debootstrap)"
command -v debootstrap >/dev/null || die "debootstrap is not installed (scripts/install-deps.sh)"

# The first Debian archive serving the suite itself (not -updates or -security) in the one-line
# or deb822 source lists.
find_mirror() {
  local f
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -r "$f" ] || continue
    awk -v s="$suite" '$1 == "deb" { i = 2
                                     if ($i ~ /^\[/) { while (i < NF && $i !~ /\]$/) i++; i++ }
                                     if ($(i + 1) == s) { print $i; exit } }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -r "$f" ] || continue
    awk -v s="$suite" '
      function flush() { if (types ~ /(^| )deb( |$)/ && (" " suites " ") ~ (" " s " ") && uris != "") {
                           split(uris, u, " "); print u[1]; found = 1 }
                         types = suites = uris = "" }
      /^[ \t]*$/ { flush(); if (found) exit; next }
      /^Types:/ { sub(/^Types:[ \t]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0 }
      END { if (!found) flush() }' "$f"
  done
}

mirror=${SKYVANE_DEBIAN_MIRROR:-$(find_mirror | head -n 1)}
[ -n "$mirror" ] || die "no apt source for Debian $suite in /etc/apt/sources.list*; set SKYVANE_DEBIAN_MIRROR"

packages=$(printf '%s\n' systemd "$@" | sed '/^$/d' | sort -u | paste -sd, -)
key=$(printf '%s\n' "$suite" "$mirror" "$packages" | sha256sum | cut -c1-16)
rootfs="$cache/rootfs-$key"

mkdir -p "$cache"
exec 9>"$cache/lock"
flock -w 1200 9 || die "another build of a root file system holds $cache/lock"

if [ ! -e "$rootfs.done" ]; then
  rm -rf "$rootfs"
  work=$(mktemp -d "$cache/build.XXXXXX")
  trap 'rm -rf "$work"' EXIT
  start=$(date +%s)
  # Downloaded packages stay in the cache too, so a changed list downloads only what is new.
  mkdir -p "$cache/debs"
  if ! debootstrap --variant=minbase --include="$packages" --cache-dir="$cache/debs" \
      "$suite" "$work/root" "$mirror" >"$work/debootstrap.log" 2>&1; then
    tail -n 30 "$work/debootstrap.log" >&2
    die "debootstrap $suite from $mirror failed"
  fi
  # A fresh machine id at each boot.
  : >"$work/root/etc/machine-id"
  mv "$work/root" "$rootfs"
  echo "$packages" >"$rootfs.done"
  echo "container-rootfs: built $rootfs in $(( $(date +%s) - start )) s from $mirror" >&2
  for old in "$cache"/rootfs-*; do
    case "$old" in "$rootfs"|"$rootfs.done") ;; *) rm -rf "$old" ;; esac
  done
fi
echo "$rootfs"
