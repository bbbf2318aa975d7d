#!/usr/bin/env bash
# Starts the program on the current X display in a working folder and answers it like a user.
#   drive_program.sh error <program> <working folder> <output folder>
#       waits for the box captioned "Error", presses Enter on it, waits for the program to end
#   drive_program.sh main <program> <working folder> <output folder>
#       waits for the main window "KESTREL", then ends the program (it has no other way out
#       without a window manager)
# Prints "window=<caption>", "main-window" when a KESTREL window showed, and "exit=<code>".
# The program's standard error goes to <output folder>/stderr.
set -u
mode=$1 program=$2 folder=$3 out=$4
cd "$folder" || exit 90
QT_QPA_PLATFORM=xcb "$program" 2>"$out/stderr" &
pid=$!

wait_for_window() {  # caption regex; prints the window id, empty when the program ended first
  local win=""
  for _ in $(seq 1 900); do
    win=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1)
    [ -n "$win" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
  done
  echo "$win"
}

if [ "$mode" = error ]; then
  win=$(wait_for_window '^Error$')
else
  win=$(wait_for_window '^KESTREL$')
fi
if [ -n "$win" ]; then
  echo "window=$(xdotool getwindowname "$win")"
  xdotool search --onlyvisible --name '^KESTREL$' >/dev/null 2>&1 && echo "main-window"
  if [ "$mode" = error ]; then
    xdotool windowfocus --sync "$win"
    xdotool key --clearmodifiers Return
  else
    kill -TERM "$pid"
  fi
else
  echo "no-window"
fi
wait "$pid"
echo "exit=$?"
