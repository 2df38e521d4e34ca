#!/bin/sh
# Stands in for xfs_quota: appends its arguments, one per line and a blank
# line after each call, to $XFS_QUOTA_RECORD; exits with $XFS_QUOTA_STATUS
# (0 by default) after printing $XFS_QUOTA_TEXT on standard error.
for a in "$@"; do printf '%s\n' "$a" >> "$XFS_QUOTA_RECORD"; done
printf '\n' >> "$XFS_QUOTA_RECORD"
[ -n "$XFS_QUOTA_TEXT" ] && printf '%s\n' "$XFS_QUOTA_TEXT" >&2
exit "${XFS_QUOTA_STATUS:-0}"
