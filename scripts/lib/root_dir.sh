# shellcheck shell=bash
# Shared by scripts/run.sh and scripts/rig.sh: the directories they work in.
# Root runs programs from them (the daemon, dockerd's runtime, scripts on
# PATH), so they must be root's alone, and so must every directory on the
# way: an account that could make or change one of them first could put its
# own programs there.

# root_dir DIR: makes DIR (and each missing directory on the way) with mode
# 0755, or checks the one that is there. Returns 1, saying why on standard
# error, when DIR is not an absolute path or holds "..", or when it or a
# directory on the way is a symbolic link, is not a directory, does not
# belong to root, or can be written by others. A directory on the way may
# be writable by others when its sticky bit keeps them from renaming or
# removing what root made in it, as /tmp and /var/tmp do.
root_dir() {
  local part path="" i
  local -a parts=() names=()
  case $1 in
    /*) ;;
    *)
      printf 'refusing %s: not an absolute path\n' "$1" >&2
      return 1
      ;;
  esac
  IFS=/ read -r -a parts <<<"$1"
  for part in "${parts[@]}"; do
    case $part in
      '' | .) ;;
      ..)
        printf 'refusing %s: it holds ".."\n' "$1" >&2
        return 1
        ;;
      *) names+=("$part") ;;
    esac
  done
  [ "${#names[@]}" -gt 0 ] || { root_dir_check / / final; return; }
  for i in "${!names[@]}"; do
    path="$path/${names[$i]}"
    # Made here by root; one that appeared meanwhile is checked like any other.
    [ -e "$path" ] || [ -L "$path" ] || mkdir -m 0755 "$path" 2>/dev/null || true
    if [ "$i" -eq $((${#names[@]} - 1)) ]; then
      root_dir_check "$path" "$path" final || return 1
    else
      root_dir_check "$path" "$1" || return 1
    fi
  done
}

# root_dir_check PATH DIR [final]: one directory of root_dir's walk to DIR.
root_dir_check() {
  local path=$1 what=$1 owner mode
  [ "$path" = "$2" ] || what="$path (on the way to $2)"
  if [ -L "$path" ]; then
    printf 'refusing %s: it is a symbolic link\n' "$what" >&2
    return 1
  fi
  if [ ! -d "$path" ]; then
    printf 'refusing %s: it is not a directory\n' "$what" >&2
    return 1
  fi
  read -r owner mode < <(stat -c '%u %a' -- "$path") || return 1
  if [ "$owner" != 0 ]; then
    printf 'refusing %s: it belongs to uid %s, not root (another account made it)\n' "$what" "$owner" >&2
    return 1
  fi
  mode=$((8#$mode))
  if [ $((mode & 8#022)) -ne 0 ] && { [ "${3:-}" = final ] || [ $((mode & 8#1000)) -eq 0 ]; }; then
    printf 'refusing %s: others can write it (mode %o)\n' "$what" "$mode" >&2
    return 1
  fi
}

# root_lock FILE: opens FILE for flock on a new descriptor, whose number it
# leaves in ROOT_LOCK_FD. A symbolic link, or anything but a regular file of
# root's, is refused, never followed: FILE lies in a directory root_dir
# checked, where no one but root can put a link between the test and the
# open.
root_lock() {
  local owner
  if [ -L "$1" ] || { [ -e "$1" ] && [ ! -f "$1" ]; }; then
    printf 'refusing lock %s: not a regular file\n' "$1" >&2
    return 1
  fi
  if [ -e "$1" ]; then
    owner=$(stat -c '%u' -- "$1") || return 1
    if [ "$owner" != 0 ]; then
      printf 'refusing lock %s: it belongs to uid %s, not root\n' "$1" "$owner" >&2
      return 1
    fi
  fi
  # shellcheck disable=SC2034  # the caller locks it
  exec {ROOT_LOCK_FD}>>"$1"
}
