#!/bin/sh
# Stands in for the copy_direct.py task handler's unmount operation:
#   copy_direct_standin.sh RECORD MOUNT_ENTRY ANSWER '{"op": ...}' '{"container_id": ...}'
# Appends its two JSON arguments (tab-separated, one line) to RECORD,
# unmounts MOUNT_ENTRY when ANSWER is "success" (any other answer leaves the
# mount), and prints ANSWER with a line end, as the real handler prints
# "success".
record=$1 entry=$2 answer=$3
shift 3
printf '%s\t%s\n' "$1" "$2" >> "$record"
[ "$answer" = success ] && umount "$entry"
printf '%s\n' "$answer"
