# shellcheck shell=bash
# Offline test images, assembled from host binaries and imported into the
# engine. Sourced by scripts/rig.sh; expects rig_log and rig_die from it.
#
# The images carry a label with the hash of this file: editing the recipe
# rebuilds them on the next start, an unchanged recipe reuses them. A change
# that tests must be able to tell apart belongs in a new tag.

RIG_IMAGE_BUSYBOX="ostrid-test/busybox:1"
RIG_IMAGE_BASH="ostrid-test/bash:1"
RIG_IMAGE_PATH="/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"

rig_image_recipe() {
  sha256sum "${BASH_SOURCE[0]}" | cut -c1-16
}

# True when IMAGE exists and was built from the current recipe.
rig_image_current() {
  local label
  label=$(docker image inspect -f '{{index .Config.Labels "ostrid.rig.recipe"}}' "$1" 2>/dev/null) || return 1
  [ "$label" = "$2" ]
}

# Root file system with a static busybox, its applet links, root and nobody.
rig_busybox_root() {
  local root=$1 busybox=/bin/busybox applet
  [ -x "$busybox" ] || rig_die "no $busybox: install busybox-static"
  # A dynamic busybox would need the host's libc inside the image.
  if ldd "$busybox" >/dev/null 2>&1; then
    rig_die "$busybox is not statically linked: install busybox-static"
  fi
  mkdir -p "$root"/{bin,sbin,usr/bin,usr/sbin,etc,root,home,tmp,var/tmp,proc,sys,dev}
  chmod 1777 "$root/tmp" "$root/var/tmp"
  chmod 0700 "$root/root"
  install -m 0755 "$busybox" "$root/bin/busybox"
  for applet in $("$busybox" --list-full); do
    case $applet in
      */*) [ -e "$root/$applet" ] || ln -s /bin/busybox "$root/$applet" ;;
      *) ;;  # linuxrc at the top: an init hook no container needs
    esac
  done
  printf '%s\n' 'root:x:0:0:root:/root:/bin/sh' \
    'nobody:x:65534:65534:nobody:/nonexistent:/bin/false' >"$root/etc/passwd"
  printf '%s\n' 'root:x:0:' 'nogroup:x:65534:' >"$root/etc/group"
}

# Copies a host program and the libraries ldd lists to the same paths in ROOT.
rig_copy_program() {
  local root=$1 prog=$2 lib
  install -D -m 0755 "$prog" "$root$prog"
  for lib in $(ldd "$prog" | awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }'); do
    mkdir -p "$root$(dirname "$lib")"
    cp -L "$lib" "$root$lib"
  done
}

rig_import() {
  local root=$1 image=$2 recipe=$3
  tar --numeric-owner --owner=0 --group=0 -C "$root" -c . |
    docker import -c "ENV PATH=$RIG_IMAGE_PATH" -c 'CMD ["/bin/sh"]' \
      -c "LABEL ostrid.rig.recipe=$recipe" - "$image" >/dev/null
}

rig_build_images() {
  local work=$1 recipe bash_bin
  recipe=$(rig_image_recipe)
  if rig_image_current "$RIG_IMAGE_BUSYBOX" "$recipe" && rig_image_current "$RIG_IMAGE_BASH" "$recipe"; then
    rig_log "images: $RIG_IMAGE_BUSYBOX and $RIG_IMAGE_BASH present"
    return 0
  fi
  rm -rf "$work"
  mkdir -p "$work"
  rig_busybox_root "$work/busybox"
  rig_import "$work/busybox" "$RIG_IMAGE_BUSYBOX" "$recipe"
  rig_log "images: built $RIG_IMAGE_BUSYBOX"

  bash_bin=$(readlink -f "$(command -v bash)")
  rig_busybox_root "$work/bash"
  rig_copy_program "$work/bash" "$bash_bin"
  # busybox has no bash applet, so scripts that ask for /bin/bash find the real one.
  [ "$bash_bin" = /bin/bash ] || ln -sf "$bash_bin" "$work/bash/bin/bash"
  rig_import "$work/bash" "$RIG_IMAGE_BASH" "$recipe"
  rig_log "images: built $RIG_IMAGE_BASH"
  rm -rf "$work"
}
