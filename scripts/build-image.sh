#!/usr/bin/env bash
# Builds the OCI image skyvane:<version> offline, distroless-style, FROM scratch with buildah.
#
# The root holds only: the release binary and skyvane-check (stripped), the Debian 12 runtime packages it links
# (found from the ELF dependencies of the binary and of every library, recursively; unpacked from
# their .debs with their copyright files and a dpkg record per package under
# /var/lib/dpkg/status.d/ so that image scanners list them), ca-certificates, tzdata, a non-root
# user (65532, nonroot) and the example configuration /etc/skyvane/skyvane.yaml.
#
# Usage: scripts/build-image.sh [--arch ARCH] [--binary PATH] [--tag NAME:TAG | --arch-tag]
#   --arch ARCH    Debian architecture of the image (default amd64). A foreign one (arm64,
#                  armhf) needs --binary (scripts/cross-build.sh ARCH makes
#                  build/cross-ARCH/skyvane); its packages come from a private apt kept in the
#                  cache, this machine's dpkg is not changed; the image is tagged
#                  skyvane:<version>-<arch>.
#   --binary PATH  an already built binary (its build folder's generated build settings give
#                  the version and revision); without it a Release build is made in build/image with
#                  SKYVANE_OBSERVATION_HOST (when set) as the observation host.
#   --tag NAME     the image name instead of skyvane:<version>[-<arch>].
#   --arch-tag     skyvane:<version>-<arch> for this machine's architecture too (as
#                  scripts/build-images.sh builds them: the plain name is the manifest list's).
# Environment: SKYVANE_OBSERVATION_HOST, SOURCE_DATE_EPOCH (default: the commit's time; it
# dates the image and every file in it, so two builds of one commit give one digest),
# SKYVANE_IMAGE_CACHE (downloaded .debs, default ~/.cache/skyvane/debs).
# The last lines printed are `image: <name>`, `id: <image id>`, `size: <bytes>`. A native image
# built without --tag is also tagged skyvane:latest (the name deploy/kubernetes uses).
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/private-apt.sh
. scripts/private-apt.sh
src=$PWD

die() { echo "build-image: $*" >&2; exit 1; }
note() { echo "build-image: $*" >&2; }

args=("$@")
arch=amd64
arch_tag=0
binary=""
tag=""
while [ $# -gt 0 ]; do
  case "$1" in
    --arch) arch=${2:?--arch needs a value}; shift 2 ;;
    --binary) binary=${2:?--binary needs a value}; shift 2 ;;
    --tag) tag=${2:?--tag needs a value}; shift 2 ;;
    --arch-tag) arch_tag=1; shift ;;
    -h|--help) sed -n '2,25p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) die "unknown argument $1 (see --help)" ;;
  esac
done

for tool in buildah dpkg-deb dpkg-query apt-get readelf dpkg-architecture; do
  command -v "$tool" >/dev/null || die "$tool is not installed (scripts/install-deps.sh)"
done
host_arch=$(dpkg --print-architecture)
triplet=$(dpkg-architecture -a"$arch" -qDEB_HOST_MULTIARCH 2>/dev/null) ||
  die "unknown Debian architecture $arch"
host_triplet=$(dpkg-architecture -a"$host_arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
# Unpacking keeps the packages' root ownership, and buildah's storage is root's: without root,
# run the whole script in buildah's user namespace.
if [ "$(id -u)" -ne 0 ]; then
  exec buildah unshare "$0" "${args[@]}"
fi

# --- the binary ----------------------------------------------------------------------------
if [ -z "$binary" ]; then
  [ "$arch" = "$host_arch" ] || die "a $arch image needs --binary (a cross-built binary)"
  # The binary's build time is the commit's too (CMake takes SOURCE_DATE_EPOCH for it), so two
  # builds of one commit, from any folder, give the same binary.
  SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || true)}
  if [ -n "$SOURCE_DATE_EPOCH" ]; then export SOURCE_DATE_EPOCH; fi
  cmake -S . -B build/image -G Ninja -DCMAKE_BUILD_TYPE=Release -DSKYVANE_BUILD_TESTS=OFF \
    ${SKYVANE_OBSERVATION_HOST:+-DSKYVANE_OBSERVATION_HOST=$SKYVANE_OBSERVATION_HOST} >&2
  cmake --build build/image --target skyvane skyvane-check >&2
  binary=build/image/skyvane
elif [ -n "${SKYVANE_OBSERVATION_HOST:-}" ]; then
  note "SKYVANE_OBSERVATION_HOST is ignored with --binary (the host is built into the binary)"
fi
[ -f "$binary" ] || die "no binary at $binary"
binary=$(cd "$(dirname "$binary")" && pwd)/$(basename "$binary")
machine=$(readelf -h "$binary" | sed -n 's/^ *Machine: *//p')
case "$arch:$machine" in
  amd64:*X86-64*|arm64:*AArch64*|armhf:ARM|i386:*80386*) ;;
  *) die "$binary is built for '$machine', not $arch" ;;
esac

# --- build settings ------------------------------------------------------------------------
# The build settings the binary was linked with (its build folder's generated file), else git's
# now. The version is the Debian package's: the tag without "v" (+count.gshort after it), else
# the project's version ~git.short.
settings=$(dirname "$binary")/generated/build_settings.cc
bs=()
if [ -f "$settings" ]; then
  mapfile -t bs < <(sed -n 's/^ *"\(.*\)",$/\1/p' "$settings")
fi
if [ ${#bs[@]} -ge 5 ]; then
  tag_name=${bs[1]} revision=${bs[2]} short=${bs[3]} count=${bs[4]}
  # The file is written at configure time: a configure whose build then failed leaves a newer
  # one beside an older binary, whose image would carry another commit's labels.
  if [ -n "$revision" ] && ! grep -qaF "$revision" "$binary"; then
    die "$binary is not of the commit its build settings name ($revision): build it again"
  fi
else
  tag_name=$(git describe --tags --abbrev=0 2>/dev/null || true)
  revision=$(git rev-parse HEAD 2>/dev/null || true)
  short=$(git rev-parse --short HEAD 2>/dev/null || true)
  count=$( [ -z "$tag_name" ] || git rev-list --count "$tag_name..HEAD" 2>/dev/null || echo 0)
fi
if [[ "$tag_name" =~ ^v?([0-9][0-9A-Za-z.+~-]*)$ ]]; then
  version=${BASH_REMATCH[1]}
  [[ "${count:-0}" =~ ^[1-9][0-9]*$ ]] && version+="+$count.g$short"
else
  version=$(sed -n 's/^project(skyvane VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)${short:+~git.$short}
fi
[ -n "$revision" ] || revision=unknown
epoch=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct "${revision/#unknown/HEAD}" 2>/dev/null ||
                             git log -1 --format=%ct 2>/dev/null || true)}
[[ "$epoch" =~ ^[0-9]+$ ]] || die "no commit time: set SOURCE_DATE_EPOCH"
created=$(date -u -d "@$epoch" +%Y-%m-%dT%H:%M:%SZ)
# The public repository when the clone came from one, else the Source of the copyright file.
source_url=$(git remote get-url origin 2>/dev/null || true)
case "$source_url" in
  https://*) source_url=${source_url%.git} ;;
  *) source_url=$(sed -n 's/^Source: *//p' packaging/debian/copyright) ;;
esac
# A tag takes [A-Za-z0-9_.-]: a Debian version's ~ and + become -.
tag_version=$(printf '%s' "$version" | tr '~+' '--')
if [ -z "$tag" ]; then
  tag="skyvane:$tag_version"
  [ "$arch" = "$host_arch" ] && [ "$arch_tag" = 0 ] || tag="$tag-$arch"
fi

# --- Debian packages -----------------------------------------------------------------------
cache=${SKYVANE_IMAGE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/skyvane/debs}/$arch
mkdir -p "$cache"
# apt takes seconds to start on a busy machine: its answers are kept until its lists change.
lists=$(stat -c '%n %s %Y' /var/lib/apt/lists/*Packages* 2>/dev/null | sha256sum | cut -c1-16)
resolved=$cache/resolved-$lists
# One build of an architecture at a time: they share the cache and, for a foreign one, its apt.
exec 9>"$cache/lock"
flock -w 900 9 || die "another image build for $arch holds $cache/lock"
find "$cache" -maxdepth 1 -name 'resolved-*' ! -name "resolved-$lists" -delete
# A foreign architecture's packages come from a private apt (its own lists and status,
# APT::Architecture=ARCH), as for scripts/cross-sysroot.sh: this machine's dpkg and apt lists are
# left alone, so no half-done `dpkg --add-architecture` can break its apt, and no lock is taken
# that another apt on the machine waits for. Its lists are refreshed whenever this machine's are.
if [ "$arch" != "$host_arch" ]; then
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -r "$keyring" ] || die "$keyring is missing (package debian-archive-keyring)"
  apt_dir=$cache/apt
  if [ "$(cat "$apt_dir/lists-of" 2>/dev/null)" != "$lists" ]; then
    rm -f "$apt_dir/lists-of"
    mkdir -p "$apt_dir"/{lists/partial,etc/sources.list.d,etc/preferences.d}
    # The Debian archives and suites of this machine's apt, for that architecture.
    apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Origin: Debian' \
        'Created-By: Packages' |
      awk -v a="$arch" -v k="$keyring" '
        { key = $1 " " $2; if (!((key, $3) in seen)) { seen[key, $3] = 1; c[key] = c[key] " " $3 } }
        END { for (key in c) printf "deb [arch=%s signed-by=%s] %s%s\n", a, k, key, c[key] }' |
      sort >"$apt_dir/etc/sources.list"
    [ -s "$apt_dir/etc/sources.list" ] ||
      die "no Debian archive in this machine's apt lists (run apt-get update)"
  fi
  : >"$apt_dir/status"
  private_apt_conf "$arch" "$apt_dir"
  if [ ! -f "$apt_dir/lists-of" ]; then
    note "reading the $arch package lists (apt-get update, private to this cache)"
    apt-get -q update >"$apt_dir/update.log" 2>&1 ||
      { tail -n 20 "$apt_dir/update.log" >&2; die "apt-get update for $arch failed"; }
    echo "$lists" >"$apt_dir/lists-of"
  fi
fi

work=$(mktemp -d "$src/build/image-root.XXXXXX")
ctr=""
cleanup() {
  [ -z "$ctr" ] || buildah rm "$ctr" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
mkdir -p "$root"/usr/{bin,sbin,lib} "$root"/etc "$root"/var/lib/dpkg/status.d
ln -s usr/bin "$root/bin"
ln -s usr/sbin "$root/sbin"
ln -s usr/lib "$root/lib"

# The .debs of packages for the image's architecture, from the cache or downloaded into it: the
# version installed here when the archive has it for that architecture (the exact libraries the
# binary was linked against), else the candidate. Prints "<package> <path of the .deb>" lines.
# apt is slow to start, so each step asks about all the packages at once.
fetch_debs() {
  local pkg ver spec specs=() uris="" missing=() file sum
  declare -A host_ver=()
  while read -r pkg ver; do
    host_ver[${pkg%%:*}]=$ver
  # Packages for all architectures answer only to their plain name.
  done < <(dpkg-query -W -f='${Package} ${Version}\n' "$@" "${@/%/:$host_arch}" 2>/dev/null || true)
  # What apt chose before, while its package lists stay the same: "<spec> <uri line>".
  declare -A known=()
  if [ -f "$resolved" ]; then
    while read -r spec line; do known[$spec]=$line; done <"$resolved"
  fi
  for pkg in "$@"; do
    spec="$pkg${host_ver[$pkg]:+=${host_ver[$pkg]}}"
    if [ -n "${known[$spec]:-}" ]; then
      uris+="${known[$spec]}"$'\n'
    else
      specs+=("$spec")
    fi
  done
  if [ ${#specs[@]} -gt 0 ]; then
    # The apt in use has the image's architecture as its own, so a plain name is of that
    # architecture (or of all). One look at every version on offer and one at the .debs: apt
    # takes seconds to start, and a call per package made a foreign image cost minutes.
    local offered got choice=()
    offered=$(apt-cache madison "${specs[@]%%=*}" 2>/dev/null |
              awk -F ' [|] ' -v a="$arch" '{ gsub(/ /, "", $1); gsub(/ /, "", $2); split($3, w, " ")
                                            if (w[3] == a) print $1 "=" $2 }')
    for spec in "${specs[@]}"; do
      pkg=${spec%%=*}
      grep -q "^$pkg=" <<<"$offered" ||
        die "no package $pkg for $arch in the apt sources (apt-get update?)"
      # The installed version when the archive still has it, else the candidate.
      if grep -qxF "$spec" <<<"$offered"; then choice+=("$spec"); else choice+=("$pkg"); fi
    done
    got=$(apt-get download --print-uris "${choice[@]}" 2>&1) ||
      die "apt cannot name the .debs of ${choice[*]}: $got"
    for spec in "${specs[@]}"; do
      line=$(printf '%s\n' "$got" | grep "^'[^ ]* ${spec%%=*}_" | head -n 1)
      [ -n "$line" ] || die "apt named no .deb for $spec"
      printf '%s %s\n' "$spec" "$line" >>"$resolved"
      uris+="$line"$'\n'
    done
  fi
  while read -r _ file _ sum; do
    [ -n "$file" ] || continue
    if [ ! -f "$cache/$file" ] || [ "${sum%%:*}" != SHA256 ] ||
       [ "$(sha256sum "$cache/$file" | cut -d' ' -f1)" != "${sum#SHA256:}" ]; then
      rm -f "$cache/$file"
      missing+=("$(printf '%s' "$file" | sed 's/_\([^_]*\)_\([^_]*\)\.deb$/:\2=\1/; s/%3a/:/g; s/:all=/=/')")
    fi
    echo "${file%%_*} $cache/$file"
  done < <(printf '%s' "$uris" | grep "^'")
  if [ ${#missing[@]} -gt 0 ]; then
    (cd "$cache" && apt-get download -qq -o APT::Sandbox::User=root "${missing[@]}" >&2) ||
      die "downloading ${missing[*]} failed"
  fi
}

# Merges a package's /lib, /bin, /sbin into /usr as Debian 12's merged /usr does.
install_deb() {
  local pkg=$1 deb=$2 stage d
  stage=$work/stage-$pkg
  rm -rf "$stage"
  mkdir -p "$stage"
  dpkg-deb -x "$deb" "$stage"
  for d in lib lib64 lib32 libx32 bin sbin; do
    if [ -d "$stage/$d" ] && [ ! -L "$stage/$d" ]; then
      mkdir -p "$stage/usr/$d"
      cp -a "$stage/$d/." "$stage/usr/$d/"
      rm -rf "${stage:?}/$d"
    fi
  done
  # Only what runs is kept: the copyright file of each package, no other documentation, manual
  # pages, translations or bug-report scripts.
  if [ -d "$stage/usr/share/doc" ]; then
    find "$stage/usr/share/doc" -mindepth 2 ! -type d ! -path '*/usr/share/doc/*/copyright' -delete
    find "$stage/usr/share/doc" -mindepth 1 -depth -type d -empty -delete
  fi
  rm -rf "$stage"/usr/share/{man,info,locale,lintian,bug,gtk-doc,doc-base,bash-completion}
  # glibc converts ASCII and UTF-8 by itself; its 250 modules for other character sets (8 MB)
  # serve nothing here.
  rm -rf "$stage/usr/lib/$triplet/gconv"
  # Shared objects to scan for their own dependencies, under their path in the root. Nothing
  # under /usr/share is of an architecture (Debian policy), and tzdata's 1,800 files there would
  # cost two processes each.
  while IFS= read -r -d '' f; do
    head -c 4 "$f" | grep -q $'^\x7fELF' && new_elves+=("$root/${f#"$stage"/}")
  done < <(find "$stage" -path "$stage/usr/share" -prune -o -type f -print0)
  if [ -d "$stage/usr/lib64" ] && [ ! -e "$root/lib64" ]; then
    ln -s usr/lib64 "$root/lib64"
  fi
  cp -a "$stage/." "$root/"
  # The package's record as dpkg keeps it, one file per package as distroless images have it.
  {
    dpkg-deb -f "$deb"
    echo "Status: install ok installed"
  } | grep -v '^$' >"$root/var/lib/dpkg/status.d/$pkg"
  rm -rf "$stage"
}

declare -A installed=()
new_elves=()
add_packages() {
  local pkg deb
  fetch_debs "$@" >"$work/debs"
  while read -r pkg deb; do
    [ -f "$deb" ] || die "apt-get download gave no $deb"
    install_deb "$pkg" "$deb"
    installed[$pkg]=$(dpkg-deb -f "$deb" Version)
    note "package $pkg ${installed[$pkg]} ($arch)"
  done <"$work/debs"
}

# The packages that hold shared libraries, named by their sonames: "<soname> <package>" lines.
# Package names are the same for every architecture, so this machine's own packages answer for a
# foreign one too, without running anything of that architecture.
packages_of() {
  local so d paths=()
  for so in "$@"; do
    case "$so" in ld-linux*|ld64.so*) echo "$so libc6" ;; esac
    # Where the loader looks, as whole paths: dpkg finds those in its index, a pattern it
    # matches against every file of every package (seconds per round).
    for d in "/lib/$host_triplet" /lib64 /lib; do paths+=("$d/$so" "/usr$d/$so"); done
  done
  dpkg -S "${paths[@]}" 2>/dev/null |
    awk -v t="$host_triplet" '
      /^diversion / { next }
      { i = index($0, ": "); path = substr($0, i + 2); pkgs = substr($0, 1, i - 1)
        sub(/^\/usr/, "", path); n = split(path, parts, "/"); so = parts[n] }
      path == "/lib/" t "/" so || path == "/lib64/" so || path == "/lib/" so {
        n = split(pkgs, p, ", "); for (k = 1; k <= n; k++) { sub(/:.*/, "", p[k]); print so, p[k] } }' |
    sort -u
}

needed_of() {  # the DT_NEEDED sonames of one ELF file
  readelf -d "$1" 2>/dev/null | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

install -D -m 0755 "$binary" "$root/usr/bin/skyvane"
# The companion command, from the same build folder (a cross build may have made the service
# alone: the image then goes without it, and says so).
checker=$(dirname "$binary")/skyvane-check
if [ -f "$checker" ]; then
  install -D -m 0755 "$checker" "$root/usr/bin/skyvane-check"
else
  note "no $checker beside the binary: the image has no skyvane-check"
fi
# The debugging symbols stay outside the image. A cross binary needs its architecture's strip.
strip_tool="strip"
if [ "$arch" != "$host_arch" ]; then
  gnu_type=$(dpkg-architecture -a"$arch" -qDEB_HOST_GNU_TYPE 2>/dev/null)
  command -v "$gnu_type-strip" >/dev/null && strip_tool=$gnu_type-strip
fi
for exe in "$root"/usr/bin/skyvane*; do
  "$strip_tool" --strip-unneeded "$exe" ||
    die "$strip_tool cannot strip a $arch binary (install binutils-$gnu_type)"
done

lib_dirs=("$root/usr/lib/$triplet" "$root/usr/lib" "$root/usr/lib64")
provided() {
  local d
  for d in "${lib_dirs[@]}"; do
    [ -e "$d/$1" ] && return 0
  done
  return 1
}
# Breadth-first over the libraries: every ELF file a package brings in is scanned in turn.
scan=("$root"/usr/bin/skyvane*)
rounds=0
while [ ${#scan[@]} -gt 0 ]; do
  rounds=$((rounds + 1))
  [ $rounds -le 50 ] || die "library dependencies do not settle after 50 rounds"
  declare -A want=()
  for f in "${scan[@]}"; do
    for so in $(needed_of "$f"); do
      # Plug-ins (gconv modules) find their helpers beside them.
      provided "$so" || [ -e "$(dirname "$f")/$so" ] || want[$so]=1
    done
  done
  scan=()
  [ ${#want[@]} -gt 0 ] || break
  declare -A pkg_of=()
  while read -r so pkg; do
    [ -n "${pkg_of[$so]:-}" ] || pkg_of[$so]=$pkg
  done < <(packages_of "${!want[@]}")
  declare -A round=()
  for so in "${!want[@]}"; do
    pkg=${pkg_of[$so]:-}
    [ -n "$pkg" ] || die "no installed package provides $so here (install its $host_arch package)"
    [ -z "${installed[$pkg]:-}" ] || die "package $pkg does not hold $so for $arch"
    round[$pkg]=1
  done
  new_elves=()
  add_packages "${!round[@]}"
  scan=("${new_elves[@]}")
  unset pkg_of round want
done
if [ "$arch" = "$host_arch" ]; then
  # Natively, the loader's own view must agree: every library ldd resolves is in the root.
  while read -r so; do
    provided "$so" || die "ldd lists $so, which the image lacks"
  done < <(ldd "$binary" | awk '$2 == "=>" { print $1 }')
fi

add_packages ca-certificates tzdata
# What update-ca-certificates makes at install time: one bundle of every shipped certificate,
# where OpenSSL and libcurl look for it.
find "$root/usr/share/ca-certificates" -name '*.crt' -print0 | LC_ALL=C sort -z |
  xargs -0 cat >"$root/etc/ssl/certs/ca-certificates.crt"
ln -s /etc/ssl/certs/ca-certificates.crt "$root/etc/ssl/certs/ca-bundle.crt"
rm -f "$root/usr/sbin/update-ca-certificates"
# The zone that tzdata's configuration script would make the default.
ln -sf /usr/share/zoneinfo/Etc/UTC "$root/etc/localtime"
echo "Etc/UTC" >"$root/etc/timezone"

cat >"$root/etc/passwd" <<'EOF'
root:x:0:0:root:/root:/sbin/nologin
nobody:x:65534:65534:nobody:/nonexistent:/sbin/nologin
nonroot:x:65532:65532:nonroot:/home/nonroot:/sbin/nologin
EOF
cat >"$root/etc/group" <<'EOF'
root:x:0:
nogroup:x:65534:
nonroot:x:65532:
EOF
printf 'hosts: files dns\n' >"$root/etc/nsswitch.conf"
install -d -m 0700 "$root/root"
install -d -m 0700 -o 65532 -g 65532 "$root/home/nonroot"
install -d -m 1777 "$root/tmp"
# The packaged example. The container has its own network: listen on all its addresses, not
# only on its loopback, where nothing outside could scrape it.
install -d -m 0755 "$root/etc/skyvane"
sed 's/^addr: 127\.0\.0\.1$/# addr: all addresses (the container has its own network)/' \
  packaging/skyvane.yaml >"$root/etc/skyvane/skyvane.yaml"
chmod 0644 "$root/etc/skyvane/skyvane.yaml"
# Timestamps do not reach the image (commit --timestamp sets them), but keep the tree's own tidy.
find "$root" -depth -exec touch -h -d "@$epoch" {} +
size=$(du -sb --apparent-size "$root" | cut -f1)

# --- the image -----------------------------------------------------------------------------
case "$arch" in
  arm64) variant=v8 ;;
  armhf) variant=v7 ;;
  *) variant="" ;;
esac
oci_arch=$(case "$arch" in armhf|armel) echo arm ;; i386) echo 386 ;; *) echo "$arch" ;; esac)
ctr=$(buildah from --arch "$oci_arch" ${variant:+--variant "$variant"} scratch)
buildah copy --quiet "$ctr" "$root/" / >/dev/null
buildah config \
  --arch "$oci_arch" ${variant:+--variant "$variant"} --os linux \
  --user 65532:65532 --port 9130/tcp --workingdir / \
  --env PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  --entrypoint '["/usr/bin/skyvane"]' --cmd '["-c", "/etc/skyvane/skyvane.yaml"]' \
  --stop-signal SIGTERM \
  --created-by "scripts/build-image.sh" \
  --label org.opencontainers.image.title=skyvane \
  --label "org.opencontainers.image.description=Prometheus exporter for personal weather station observations" \
  --label "org.opencontainers.image.source=$source_url" \
  --label "org.opencontainers.image.version=$version" \
  --label "org.opencontainers.image.revision=$revision" \
  --label org.opencontainers.image.licenses=Apache-2.0 \
  --label "org.opencontainers.image.created=$created" \
  "$ctr"
id=$(buildah commit --quiet --format oci --timestamp "$epoch" --rm "$ctr" "$tag")
ctr=""
# The native image under its own name also answers to skyvane:latest, the name the Kubernetes
# base uses (localhost/skyvane:latest), so the manifests need no edit after each build.
if [ "$tag" = "skyvane:$tag_version" ]; then
  buildah tag "$id" skyvane:latest
fi
echo "image: $tag"
echo "id: $id"
echo "size: $size"
