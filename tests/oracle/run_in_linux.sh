#!/bin/bash
# run_in_linux.sh IMAGE MODULES MOUNT-OPTIONS SCRIPT
# Mounts the image in user-mode Linux, with the last of the modules as its file system, and runs
# the bash script in its root. Prints the script's output. Exits with 77 if Linux cannot start here.
set -eu
image=$1 modules=$2 options=$3 script=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mnt" "$work/out"

# The guest sees the host's files, so it must not go on after a failed mount.
cat >"$work/init" <<END
#!/bin/bash
export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
mount -t proc proc /proc
mount -t hostfs -o "$work/out" none "$work/out"
(
  set -e
  $(for module in $modules; do find /usr/lib/uml/modules -name "$module.ko" -printf 'insmod %p\n'; done)
  mount -t "${modules##* }" -o "$options" /dev/ubda "$work/mnt"
  (cd "$work/mnt" && bash -e -o pipefail "$script")
  umount "$work/mnt"
) >"$work/out/output" 2>"$work/out/errors"
echo \$? >"$work/out/status"
umount "$work/out"
echo o >/proc/sysrq-trigger
sleep 60
END
chmod +x "$work/init"

command -v linux.uml >/dev/null || exit 127
timeout 300 setsid -w linux.uml mem=256M root=/dev/root rootfstype=hostfs rootflags=/ ro \
  init="$work/init" ubd0="$image" uml_dir="$work" con=null con0=null,fd:1 quiet >"$work/console" 2>&1 || true
if [ ! -e "$work/out/output" ]; then
  cat "$work/console" >&2
  exit 77
fi
cat "$work/out/output"
if [ "$(cat "$work/out/status")" != 0 ]; then
  cat "$work/out/errors" "$work/console" >&2
  exit 1
fi
