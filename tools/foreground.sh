#!/usr/bin/env bash
# foreground.sh <program> [args...]: runs the program as the terminal's foreground job, in a
# process group of its own, and exits with its status. A Ctrl+C typed at it (the shell's way to
# end a waitfor or a wait) then reaches the program alone, not the make that started it, which
# would otherwise die of it after the program's own clean exit. Ctrl+Z stops make with it, as
# before; `fg` resumes both. Without a terminal it just runs the program.
if [ ! -t 0 ] || ! set -m 2>/dev/null; then
  exec "$@"
fi
"$@"
status=$?
# Stopped (Ctrl+Z): stop the caller's process group too, so that the user's shell sees the job
# stopped; once it is resumed, resume the program in the foreground.
while [ -n "$(jobs -s)" ]; do
  kill -STOP 0
  fg >/dev/null
  status=$?
done
exit $status
