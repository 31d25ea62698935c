#!/usr/bin/env bash
# CPython 3.14 and 3.15 for celltext's tests and wheels: pyenv has neither, Debian testing
# (forky) ships both as binary packages. This script keeps a Debian testing root with them,
# their headers and a compiler, and a wheelhouse of every tool the project installs.
#
#   tools/forky_root.sh make           make the root and the wheelhouse, or bring an
#                                      existing root's wheelhouse up to date (idempotent)
#   tools/forky_root.sh run CMD [ARG]  run CMD inside the root, in the current directory
#                                      (this checkout is bound at the same path)
#   tools/forky_root.sh has PYTHON     exit 0 if the root has that interpreter (python3.14)
#   tools/forky_root.sh remove         delete the root
#
# Runs as root. The root lives outside any checkout (CELLTEXT_FORKY_ROOT, default
# /var/lib/celltext/forky-root), so that no clean-up of a checkout reaches it. The host's
# /proc, /sys and /dev are bound into it only inside a mount namespace of the command's own:
# the host never sees those mounts, they go with the namespace, and a removal of the root
# can never reach the host's device nodes through them (the removal also refuses while
# anything is mounted below the root, and stays on the root's file system).
#
# pip inside the root does not reach the host's package index: the host downloads the
# wheels for 3.14 and 3.15 into the root's wheelhouse, and the root's pip.conf installs
# from there alone.
set -euo pipefail

ROOT=${CELLTEXT_FORKY_ROOT:-/var/lib/celltext/forky-root}
CHECKOUT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VERSIONS=(3.14 3.15)
WHEELHOUSE=/opt/wheelhouse  # inside the root
# valgrind for ./dev memcheck; the sanitizer runtime comes with g++; clang and clang-tidy
# so that the newest lines are also built by Clang and checked by clang-tidy, as on the host.
PACKAGES=ca-certificates,g++,make,git,valgrind,clang,clang-tidy
for version in "${VERSIONS[@]}"; do
    PACKAGES+=",python$version,python$version-dev,python$version-venv"
done

say() { echo "forky_root: $*" >&2; }
fail() { say "$*"; exit 1; }

[ "$(id -u)" = 0 ] || fail "must run as root (chroot, mounts)"

# Anything mounted at or below the root, as the host sees it.
mounted_below_root() {
    awk -v root="$ROOT" '$2 == root || index($2, root "/") == 1 {print $2}' /proc/self/mounts
}

is_complete() {
    local version
    for version in "${VERSIONS[@]}"; do
        [ -x "$ROOT/usr/bin/python$version" ] || return 1
        [ -f "$ROOT/usr/include/python$version/Python.h" ] || return 1
    done
    [ -x "$ROOT/usr/bin/g++" ]
}

# The Debian mirror that this machine's own apt sources name.
mirror() {
    local url
    url=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources \
              2>/dev/null | grep -oE 'https?://[^ ]*/debian/?( |$)' | head -n1 | tr -d ' ')
    echo "${url:-http://deb.debian.org/debian}"
}

# A root made before a package joined the list gets it from Debian's archive.
add_missing_packages() {
    local package missing=()
    for package in ${PACKAGES//,/ }; do
        chroot "$ROOT" dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null \
            | grep -q '^install ok installed$' || missing+=("$package")
    done
    [ "${#missing[@]}" -gt 0 ] || return 0
    say "installing ${missing[*]} into $ROOT"
    # By this machine's clock the mirror's snapshot of testing may be past its Valid-Until.
    run_in_root sh -c 'apt-get -o Acquire::Check-Valid-Until=false update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$@" >/dev/null' \
        apt "${missing[@]}"
}

make_root() {
    if is_complete; then
        add_missing_packages
        return
    fi
    local partial="$ROOT.partial"
    [ -z "$(mounted_below_root)" ] || fail "something is mounted below $ROOT; unmount it first"
    command -v debootstrap >/dev/null || {
        say "installing debootstrap"
        apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq debootstrap >/dev/null
    }
    # Debian 12's debootstrap knows no forky script; testing bootstraps as sid does.
    local script=/usr/share/debootstrap/scripts/forky
    [ -f "$script" ] || script=/usr/share/debootstrap/scripts/sid
    if [ -e "$partial" ]; then
        say "removing the unfinished $partial"
        rm -rf --one-file-system "$partial"
    fi
    [ ! -e "$ROOT" ] || fail "$ROOT exists but lacks Python ${VERSIONS[*]}: remove it ($0 remove)"
    mkdir -p "$(dirname "$ROOT")"
    say "making a Debian testing root at $ROOT (about 2 minutes, 1.1 GB)"
    # In a mount namespace of its own, so that whatever debootstrap mounts goes with it.
    unshare --mount --propagation private \
        debootstrap --variant=minbase --include="$PACKAGES" forky "$partial" "$(mirror)" "$script" \
        >"$(dirname "$ROOT")/debootstrap.log" 2>&1 \
        || { tail -n 20 "$(dirname "$ROOT")/debootstrap.log" >&2; fail "debootstrap failed"; }
    mv "$partial" "$ROOT"
}

# The wheels of every tool the project installs: the build system, the dependencies, the
# test extra and the dependency groups (pyproject.toml), nox, pip and build; for each
# version, of the host's pip, as manylinux or pure wheels.
requirements() {
    "${bootstrap_python}" - "$CHECKOUT/pyproject.toml" <<'EOF'
import sys, tomllib
with open(sys.argv[1], "rb") as file:
    project = tomllib.load(file)
names = list(project["build-system"]["requires"]) + project["project"]["dependencies"]
for extra in project["project"].get("optional-dependencies", {}).values():
    names += extra
for group in project.get("dependency-groups", {}).values():
    names += [name for name in group if isinstance(name, str)]
print("\n".join(sorted(set(names + ["pip", "build", "setuptools", "wheel"]))))
EOF
}

make_wheelhouse() {
    local wanted stamp="$ROOT$WHEELHOUSE/.made-from" version
    wanted=$(requirements)
    if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$wanted" ]; then
        return
    fi
    mkdir -p "$ROOT$WHEELHOUSE"
    for version in "${VERSIONS[@]}"; do
        say "downloading the wheels for Python $version into $ROOT$WHEELHOUSE"
        # One requirement at a time for those that may lack a wheel for a new version
        # (their environment markers in pyproject.toml leave them out there).
        # shellcheck disable=SC2086
        "${bootstrap_python}" -m pip download --quiet --only-binary=:all: \
            --python-version "$version" --implementation cp \
            --platform manylinux_2_17_x86_64 --platform manylinux2014_x86_64 \
            --platform manylinux_2_28_x86_64 --platform any \
            --dest "$ROOT$WHEELHOUSE" $wanted 2> >(grep -v "^WARNING: Location" >&2) \
            || fail "could not download the wheels for Python $version"
    done
    # pip inside the root installs from the wheelhouse alone.
    printf '[global]\nno-index = true\nfind-links = %s\ndisable-pip-version-check = true\n' \
        "$WHEELHOUSE" >"$ROOT/etc/pip.conf"
    echo "$wanted" >"$stamp"
}

# The variables that reach the command inside the root: the host's pip settings, paths and
# the like would mislead it.
passed_variables() {
    local name
    for name in CI TERM COLUMNS FORCE_COLOR NO_COLOR CC CXX CFLAGS CXXFLAGS NOX_DEFAULT_VENV_BACKEND \
        PYTEST_ADDOPTS $(compgen -v | grep -E '^CELLTEXT_' || true); do
        [ -n "${!name+set}" ] && printf '%s=%s\0' "$name" "${!name}"
    done
    return 0
}

run_in_root() {
    is_complete || fail "no complete root at $ROOT: run $0 make"
    [ $# -gt 0 ] || fail "run: no command given"
    local here variables=()
    here=$(pwd)
    mapfile -d '' variables < <(passed_variables)
    # The inner shell binds what the command needs (the pseudo-terminals too, for the
    # simulator) and unmounts it on every way out; the namespace takes the rest with it.
    unshare --mount --propagation private \
        bash -c "$INNER" forky_root "$ROOT" "$CHECKOUT" "$here" "${#variables[@]}" \
        "${variables[@]}" "$@"
}

INNER=$(cat <<'EOF'
set -euo pipefail
root=$1 checkout=$2 here=$3 count=$4
shift 4
variables=("${@:1:count}")
shift "$count"
bound=()
cleanup() {
    local i
    for ((i = ${#bound[@]} - 1; i >= 0; i--)); do umount -l "${bound[i]}" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP
bind() {
    mkdir -p "$root$2"
    mount --rbind "$1" "$root$2"
    mount --make-rslave "$root$2"
    bound+=("$root$2")
}
bind /proc /proc
bind /sys /sys
bind /dev /dev
bind /dev/pts /dev/pts
bind "$checkout" "$checkout"
status=0
chroot "$root" /usr/bin/env -i HOME=/root LANG=C.UTF-8 \
    PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CELLTEXT_IN_FORKY_ROOT=1 "${variables[@]}" \
    /bin/sh -c 'cd "$0" && exec "$@"' "$here" "$@" || status=$?
exit "$status"
EOF
)

# The host's newest supported interpreter reads pyproject.toml (tomllib) and downloads.
bootstrap_python=$( (command -v python3 >/dev/null && python3 "$CHECKOUT/tools/interpreters.py" tools) \
    || command -v python3 || echo /usr/bin/python3)

case "${1:-}" in
    make)
        make_root
        make_wheelhouse
        # ./dev starts with whatever python3 there is; the root has only the versions.
        [ -L "$ROOT/usr/local/bin/python3" ] || ln -s "/usr/bin/python${VERSIONS[-1]}" "$ROOT/usr/local/bin/python3"
        say "ready: $ROOT ($(for v in "${VERSIONS[@]}"; do chroot "$ROOT" "python$v" -c 'import sys; print(sys.version.split()[0])'; done | tr '\n' ' '))"
        ;;
    run) shift; run_in_root "$@" ;;
    has) [ $# -eq 2 ] && is_complete && [ -x "$ROOT/usr/bin/$2" ] ;;
    remove)
        [ -z "$(mounted_below_root)" ] || fail "refusing: mounted below $ROOT: $(mounted_below_root | tr '\n' ' ')"
        [ ! -e "$ROOT" ] || rm -rf --one-file-system "$ROOT"
        ;;
    *) sed -n '6,11p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2 ;;
esac
