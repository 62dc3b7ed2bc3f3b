# shellcheck shell=bash
# Sourced by scripts/cross-sysroot.sh and scripts/build-image.sh: an apt of its own for a foreign
# architecture, so that this machine's dpkg and package lists are never changed.

# private_apt_conf ARCH DIR [LINE ...]: writes DIR/apt.conf, an apt for ARCH whose lists, status,
# cache and sources all live under DIR, with the further configuration LINEs, and exports it as
# APT_CONFIG.
private_apt_conf() {
  local arch=$1 dir=$2
  shift 2
  {
    cat <<CONF
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
Acquire::Languages "none";
Dir::State "$dir";
Dir::State::Lists "$dir/lists";
Dir::State::status "$dir/status";
Dir::Cache "$dir";
Dir::Cache::pkgcache "";
Dir::Cache::srcpkgcache "";
Dir::Etc::SourceList "$dir/etc/sources.list";
Dir::Etc::SourceParts "$dir/etc/sources.list.d";
Dir::Etc::Preferences "$dir/etc/preferences";
Dir::Etc::PreferencesParts "$dir/etc/preferences.d";
CONF
    printf '%s\n' "$@"
  } >"$dir/apt.conf"
  export APT_CONFIG="$dir/apt.conf"
}
