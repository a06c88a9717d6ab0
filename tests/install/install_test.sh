#!/usr/bin/env bash
# The install for one user, end to end, in a scratch home folder:
#   - `cmake --install` puts every file where it belongs and nothing elsewhere; a second install
#     gives the same files; a launcher of someone else's is never replaced;
#   - the launcher and the menu entry start the installed program, desktop-file-validate takes the
#     entry, and the icon theme finds every icon;
#   - the installed program, started by the launcher, takes a newer signed release from the local
#     feed (made by scripts/release), restarts into it, and the old version's folder goes;
#   - a tampered package, one signed with another key and one whose entry leaves its folder are
#     refused, and nothing on disk changes;
#   - the uninstall leaves only the user's own files.
#   install_test.sh BUILD_FOLDER
# Exits 77 (skipped) without an X display or a built page. The release feed must sit at the
# address built into the program (port 8082), so the run takes a network namespace of its own
# where it can; without one, and with that port taken, the update steps are skipped.
set -euo pipefail
build=$(cd "$1" && pwd)
top=$(cd "$(dirname "$0")/../.." && pwd)
source "$top/scripts/node-path"

if [ -z "${ULO_INSTALL_TEST_NETNS:-}" ] && [ "${ULO_INSTALL_TEST_NO_NETNS:-0}" != 1 ] &&
  unshare -n true 2>/dev/null; then
  exec unshare -n env ULO_INSTALL_TEST_NETNS=1 bash -c \
    'ip link set lo up 2>/dev/null || ifconfig lo up 2>/dev/null; exec bash "$0" "$@"' "$0" "$@"
fi

skip() { echo "skipped: $*"; exit 77; }
fail() { echo "FAILED: $*" >&2; exit 1; }
pass() { echo "ok: $*"; }
[ -n "${DISPLAY:-}" ] || skip "no X display"
[ -f "$top/web/dist/index.html" ] || skip "the page is not built (web/dist)"
[ -x "$build/ulo" ] || fail "$build/ulo is not built"
for tool in minisign desktop-file-validate node python3 strip curl dbus-daemon; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps)"
done
export NO_PROXY=127.0.0.1,localhost no_proxy=127.0.0.1,localhost

work=$(mktemp -d "${TMPDIR:-/tmp}/ulo-install-test.XXXXXX")
ulo_pid= peers_pid= bus_pid=
cleanup() {
  local rc=$?
  stop_ulo
  [ -z "$peers_pid" ] || { kill "$peers_pid" 2>/dev/null; wait "$peers_pid" 2>/dev/null; } || true
  [ -z "$bus_pid" ] || { kill "$bus_pid" 2>/dev/null; wait "$bus_pid" 2>/dev/null; } || true
  if [ "$rc" != 0 ] && [ "$rc" != 77 ]; then
    for f in "$work"/run-*.log "$work/peers.log"; do
      [ -f "$f" ] && { echo "--- $f"; tail -n 40 "$f"; }
    done
  fi
  rm -rf "$work" 2>/dev/null || true
}
stop_ulo() {
  [ -n "$ulo_pid" ] || return 0
  kill -TERM "$ulo_pid" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$ulo_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$ulo_pid" 2>/dev/null || true
  wait "$ulo_pid" 2>/dev/null || true
  ulo_pid=
}
trap cleanup EXIT

# Waits up to `seconds` for the command to succeed.
wait_for() { # what seconds command...
  local what=$1 secs=$2
  shift 2
  local end=$((SECONDS + secs))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || fail "waited ${secs}s for $what"
    [ -z "$ulo_pid" ] || kill -0 "$ulo_pid" 2>/dev/null || fail "the program ended while waiting for $what"
    [ -z "$peers_pid" ] || kill -0 "$peers_pid" 2>/dev/null || fail "the local peers ended while waiting for $what"
    sleep 0.2
  done
}
has_line() { grep -qF -- "$2" "$1"; }
# (Debian's Python: the GTK bindings are its package.)
py_gtk=python3
[ -x /usr/bin/python3 ] && py_gtk=/usr/bin/python3
# What a menu entry's command answers to --version, its Exec line read as the desktop reads it
# (GIO's desktop entry, split by GLib's shell rules).
entry_version() { # entry file
  "$py_gtk" - "$1" <<'PY'
import subprocess, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib
info = Gio.DesktopAppInfo.new_from_filename(sys.argv[1])
assert info is not None, "GIO does not take the entry"
ok, argv = GLib.shell_parse_argv(info.get_commandline())
print(subprocess.run(argv + ["--version"], capture_output=True, text=True, check=True).stdout.strip())
PY
}

# The scratch user: only the defaults of the XDG folders, under the scratch home.
export HOME=$work/home
unset XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME TOLVEX_ORT_LIBRARY
export XDG_RUNTIME_DIR=$work/run
# The sign-in the program opens at start goes to no browser.
export BROWSER=true
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 0700 "$XDG_RUNTIME_DIR"
data=$HOME/.local/share
root=$data/app.tolvex.ulo
launcher=$HOME/.local/bin/ulo
entry=$data/applications/app.tolvex.ulo.desktop
icons=$data/icons/hicolor
version=$("$build/ulo" --version)
version=${version#ulo }

# The user's own files from before: settings, a log, another program's launcher and menu entry.
mkdir -p "$HOME/.config/app.tolvex.ulo" "$HOME/.local/state/app.tolvex.ulo/logs" "$HOME/.local/bin" \
  "$data/applications"
printf 1 >"$HOME/.config/app.tolvex.ulo/compact"
echo "an old log line" >"$HOME/.local/state/app.tolvex.ulo/logs/ulo.log"
printf '#!/bin/sh\necho other\n' >"$HOME/.local/bin/other-tool"
chmod +x "$HOME/.local/bin/other-tool"
printf '[Desktop Entry]\nType=Application\nName=Other\nExec=other-tool\n' >"$data/applications/other.desktop"
# (The log is the program's own and grows as it runs: it is checked to be there, not unchanged.)
user_files=("$HOME/.config/app.tolvex.ulo/compact" "$HOME/.local/bin/other-tool" "$data/applications/other.desktop")
sha256sum "${user_files[@]}" >"$work/user-files.sum"

tree() { (cd "$HOME" && find . -printf '%y %p %l\n' | sort); }
tree >"$work/tree.before"

# ---------------------------------------------------------------------------------------------
# A launcher that is not ours is never replaced, and then nothing is installed.
(
  export HOME=$work/other-home
  mkdir -p "$HOME/.local/bin"
  printf '#!/bin/sh\necho mine\n' >"$HOME/.local/bin/ulo"
  if cmake --install "$build" >"$work/foreign.log" 2>&1; then fail "the install replaced a foreign launcher"; fi
  grep -q "is not this program's launcher" "$work/foreign.log" || { cat "$work/foreign.log"; fail "no reason given"; }
  [ "$(cat "$HOME/.local/bin/ulo")" = $'#!/bin/sh\necho mine' ] || fail "the foreign launcher changed"
  [ ! -e "$HOME/.local/share" ] || fail "a refused install left files"
)
pass "a foreign launcher stays and nothing is installed"

# A home folder whose name has a space: the entry names the launcher in quotes, and it validates
# and runs.
(
  export HOME="$work/a home"
  mkdir -p "$HOME"
  cmake --install "$build" >"$work/spaced.log" 2>&1 || { cat "$work/spaced.log"; fail "the install into \"$HOME\""; }
  e=$HOME/.local/share/applications/app.tolvex.ulo.desktop
  desktop-file-validate "$e" || fail "desktop-file-validate refuses the entry in \"$HOME\""
  grep -qxF "Exec=\"$HOME/.local/bin/ulo\"" "$e" || fail "the entry's Exec in \"$HOME\": $(grep ^Exec= "$e")"
  [ "$(entry_version "$e")" = "ulo $version" ] || fail "the entry in \"$HOME\" does not start the program"
  bash "$top/scripts/user-install" uninstall >"$work/spaced-uninstall.log" 2>&1 || fail "the uninstall from \"$HOME\""
  [ -z "$(ls -A "$HOME")" ] || fail "left in \"$HOME\": $(ls -A "$HOME")"
)
pass "a home folder with a space in its name"

# ---------------------------------------------------------------------------------------------
# The install.
cmake --install "$build" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "cmake --install"; }
tree >"$work/tree.installed"
comm -13 "$work/tree.before" "$work/tree.installed" >"$work/installed"
# Every new path is one of the install's places (the version folder, current, the launcher, the
# entry, the icons and the folders they need).
while read -r type path _; do
  p=$HOME/${path#./}
  case $p in
    "$root" | "$root"/*) ;;
    "$launcher" | "$entry") ;;
    "$data/icons" | "$icons" | "$icons"/*x* | "$icons"/*x*/apps | "$icons"/*x*/apps/app.tolvex.ulo.png) ;;
    "$HOME/.local/share") ;;
    *) fail "the install wrote $p" ;;
  esac
done <"$work/installed"
v=$root/versions/$version
[ "$(readlink "$root/current")" = "versions/$version" ] || fail "current does not name versions/$version"
[ "$(ls -A "$root/versions")" = "$version" ] || fail "versions/ holds $(ls -A "$root/versions")"
[ "$("$v/ulo" --version)" = "ulo $version" ] || fail "the installed program does not answer its version"
cmp -s "$v/lib/libonnxruntime.so.1" "$top/third_party/ort/lib/libonnxruntime.so.1" || fail "the voice model's runtime"
for f in "$top"/third_party/ort/licenses/*; do cmp -s "$f" "$v/licenses/$(basename "$f")" || fail "licence $f"; done
cmp -s "$top/config/ulo.desktop" "$v/share/applications/app.tolvex.ulo.desktop" || fail "the version's entry"
# The voice model's helper beside the program loads the model with the version's own runtime (as
# the launcher names it) and says so on its socket, descriptor 3.
[ -x "$v/ulo-voice-model" ] || fail "no voice model helper in the version folder"
TOLVEX_ORT_LIBRARY=$v/lib/libonnxruntime.so.1 python3 - "$v/ulo-voice-model" <<'PY' || fail "the installed voice model helper"
import os, socket, subprocess, sys
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
os.dup2(theirs.fileno(), 3, inheritable=True)
helper = subprocess.Popen([sys.argv[1]], pass_fds=(3,))
os.close(3)
theirs.close()
ours.settimeout(60)
answer = ours.recv(4096)
ours.close()
helper.wait(30)
sys.exit(0 if answer == b"R" and helper.returncode == 0 else f"the helper answered {answer!r} and ended with {helper.returncode}")
PY
[ -z "$(find "$root" -type l ! -path "$root/current")" ] || fail "links in the version folder"
[ -z "$(find "$root" -name '.incoming-*' -o -name '.replaced-*' -o -name '.current-*')" ] || fail "half-made files left"
[ -x "$launcher" ] || fail "no launcher"
[ "$("$launcher" --version)" = "ulo $version" ] || fail "the launcher does not start the installed program"
[ "$(PATH=$HOME/.local/bin:/usr/bin:/bin ulo --version)" = "ulo $version" ] || fail "ulo on PATH"
desktop-file-validate "$entry" || fail "desktop-file-validate refuses the entry"
# Autostart keys mean nothing in a menu entry.
! grep -q '^X-GNOME-Autostart' "$entry" || fail "the menu entry carries an autostart key"
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ "$exec_line" = "$launcher" ] || fail "the entry runs \"$exec_line\", not the launcher"
[ "$(entry_version "$entry")" = "ulo $version" ] || fail "the menu entry does not start the installed program"
grep -qx "Icon=app.tolvex.ulo" "$entry" || fail "the entry's icon"
pass "installed: every file in its place, the launcher and the entry run ulo $version"

# The icons: each file of config/icons where the hicolor theme has a folder of its size, and GTK's
# own look-up finds the installed file for each size.
"$py_gtk" - "$top/config/icons" "$icons" <<'PY' || fail "the icons"
import os, struct, sys
import gi
gi.require_version("Gtk", "3.0")
from gi.repository import Gtk
src, icons = sys.argv[1:3]
theme = Gtk.IconTheme.get_default()
index = open("/usr/share/icons/hicolor/index.theme").read()
for name in sorted(os.listdir(src)):
    base = name[:-4]
    scale = 2 if base.endswith("@2x") else 1
    folder = base[:-1] if scale == 2 else base
    size = int(folder.split("x")[0].split("@")[0])
    path = os.path.join(icons, folder, "apps", "app.tolvex.ulo.png")
    assert open(path, "rb").read() == open(os.path.join(src, name), "rb").read(), path
    w, h = struct.unpack(">II", open(path, "rb").read()[16:24])
    assert (w, h) == (size * scale, size * scale), (path, w, h)
    assert "[%s/apps]" % folder in index, folder + " is no folder of the hicolor theme"
    info = theme.lookup_icon_for_scale("app.tolvex.ulo", size, scale, Gtk.IconLookupFlags.FORCE_SIZE)
    assert info is not None and info.get_filename() == path, (folder, info and info.get_filename())
PY
pass "the icons are where the theme looks"

# The same install again: the same files, the version folder replaced whole, nothing half-made.
cmake --install "$build" >"$work/install2.log" 2>&1 || { cat "$work/install2.log"; fail "the second install"; }
tree >"$work/tree.again"
cmp -s "$work/tree.installed" "$work/tree.again" || { diff "$work/tree.installed" "$work/tree.again"; fail "a second install differs"; }
pass "a second install gives the same files"

# ---------------------------------------------------------------------------------------------
# The update, from the local feed on the program's built-in address.
feed_port_free() { ! (exec 3<>/dev/tcp/127.0.0.1/8082) 2>/dev/null; }
if [ -z "${ULO_INSTALL_TEST_NETNS:-}" ] && ! feed_port_free; then
  echo "update steps skipped: no network namespace here and port 8082 is taken" >&2
  updates=0
else
  updates=1
fi

if [ "$updates" = 1 ]; then
  dbus-daemon --session --nofork --address="unix:path=$work/bus" >/dev/null 2>&1 &
  bus_pid=$!
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$work/bus
  wait_for "the session bus" 10 test -S "$work/bus"
  node "$top/tools/devserver/cli.js" --server-port=0 --provider-port=0 --service-port=8082 --speech=tone \
    --print-env >"$work/peers.env" 2>"$work/peers.log" &
  peers_pid=$!
  wait_for "the local peers" 30 has_line "$work/peers.env" "# ready"
  eval "$(grep '^export' "$work/peers.env")"
  control=$TOLVEX_DEVSERVER_CONTROL

  # The next version: this build with its version text stamped in (the same length), because a
  # second build of the program at another version would cost a whole build.
  next_version=$(python3 -c 'import sys; v=sys.argv[1].split("."); v[-1]=str(int(v[-1])+1); print(".".join(v))' "$version")
  [ ${#next_version} = ${#version} ] || fail "cannot stamp $next_version over $version"
  mkdir "$work/next"
  strip -o "$work/next/ulo" "$build/ulo"
  python3 - "$work/next/ulo" "$version" "$next_version" <<'PY' || fail "stamping the next version"
import sys
path, old, new = sys.argv[1], b"\0" + sys.argv[2].encode() + b"\0", b"\0" + sys.argv[3].encode() + b"\0"
data = open(path, "rb").read()
assert data.count(old) == 1, "the version text is in the program %d times" % data.count(old)
open(path, "wb").write(data.replace(old, new))
PY
  [ "$("$work/next/ulo" --version)" = "ulo $next_version" ] || fail "the stamped program"

  bash "$top/scripts/release" --build "$build" --program "$work/next/ulo" --out "$work/release" \
    --notes "the next one" --publish "$control" >"$work/release.log" 2>&1 || { cat "$work/release.log"; fail "scripts/release"; }
  pkg=$work/release/tolvex-$next_version-linux-x86_64.tar.gz
  minisign -V -q -p "$build/dev-update-key/key.pub" -m "$pkg" || fail "the release's signature"
  python3 - "$work/release/latest.json" "$next_version" "$pkg.minisig" <<'PY' || fail "the feed entry"
import base64, json, sys
entry, version, sig = json.load(open(sys.argv[1])), sys.argv[2], open(sys.argv[3], "rb").read()
assert entry["version"] == version and entry["notes"] == "the next one", entry
assert entry["pub_date"].endswith("Z"), entry
e = entry["platforms"]["linux-x86_64"]
assert base64.b64decode(e["signature"]) == sig
assert e["url"].startswith("http://127.0.0.1:8082/releases/files/tolvex-%s-linux-x86_64.tar.gz" % version), e["url"]
PY
  # Only files and folders, all inside the archive's own folder.
  tar tvzf "$pkg" | awk '$1 !~ /^[-d]/ || $6 ~ /^\// || $6 ~ /(^|\/)\.\.(\/|$)/ { bad = 1 } END { exit bad }' ||
    fail "the archive holds a link, a special file or a path out of its folder"
  [ "$(curl -fsS --noproxy '*' http://127.0.0.1:8082/releases/latest.json | python3 -c 'import json,sys; print(json.load(sys.stdin)["version"])')" = "$next_version" ] ||
    fail "the local feed does not offer the release"
  # It names the feed's address, not the control address it was handed in at.
  grep -qxF -- "-- Published: the feed at http://127.0.0.1:8082/releases/latest.json offers $next_version" "$work/release.log" ||
    { cat "$work/release.log"; fail "scripts/release does not name the feed's address"; }
  # A key whose public half the program does not hold is refused before anything is made.
  minisign -G -W -p "$work/other.pub" -s "$work/other.sec" >/dev/null
  if bash "$top/scripts/release" --build "$build" --program "$work/next/ulo" --out "$work/release-other" \
    --key "$work/other.sec" >"$work/release-other.log" 2>&1; then
    fail "scripts/release signed with a key the program does not check with"
  fi
  grep -q "is not the one the program checks updates with" "$work/release-other.log" || { cat "$work/release-other.log"; fail "no reason given"; }
  [ ! -e "$work/release-other" ] || fail "a refused release wrote files"
  pass "scripts/release: a signed archive of the version folder and its feed entry, served; another key refused"

  log=$work/run-update.log
  : >"$log"
  "$launcher" >"$log" 2>&1 &
  ulo_pid=$!
  wait_for "the update installed" 120 has_line "$log" "update $next_version installed"
  wait_for "the new version started" 120 has_line "$log" "ulo $next_version starting"
  wait_for "the old version's folder removed" 60 has_line "$log" "old version folder $version removed"
  has_line "$log" "restarting" || fail "no restart"
  [ "$(readlink "$root/current")" = "versions/$next_version" ] || fail "current names $(readlink "$root/current")"
  [ "$(ls -A "$root/versions")" = "$next_version" ] || fail "versions/ holds $(ls -A "$root/versions")"
  [ "$(readlink "/proc/$ulo_pid/exe")" = "$root/versions/$next_version/ulo" ] || fail "the running program is $(readlink "/proc/$ulo_pid/exe")"
  [ "$("$launcher" --version)" = "ulo $next_version" ] || fail "the launcher does not start the new version"
  [ "$(entry_version "$entry")" = "ulo $next_version" ] || fail "the menu entry does not start the new version"
  # The voice model's runtime is the installed version's own (through current), not the build
  # tree's, also in the program the update restarted into.
  grep -qzx "TOLVEX_ORT_LIBRARY=$root/current/lib/libonnxruntime.so.1" "/proc/$ulo_pid/environ" ||
    fail "the program is not pointed at the installed copy of ONNX Runtime"
  cmp -s "$root/current/lib/libonnxruntime.so.1" "$top/third_party/ort/lib/libonnxruntime.so.1" ||
    fail "the new version's ONNX Runtime"
  stop_ulo
  pass "updated to $next_version from the local feed: restarted into it, the old folder removed"

  # Refused packages: the program sees each offer, refuses it, and the install stays as it was.
  # The web engine's folder (web/) sits beside the install and holds what the page stores; it is
  # the user's data, written whenever WebKit gets to it, not part of what an update may change.
  snapshot() {
    (cd "$root" && find . -path ./web -prune -o -printf '%y %p %l %m\n' | sort &&
      find . -path ./web -prune -o -type f -exec sha256sum {} + | sort -k2)
  }
  snapshot >"$work/root.before"
  refused=0
  bad_version=$(python3 -c 'import sys; v=sys.argv[1].split("."); v[-1]=str(int(v[-1])+1); print(".".join(v))' "$next_version")
  python3 - "$pkg" "$work/tampered.tar.gz" <<'PY'
import sys
data = bytearray(open(sys.argv[1], "rb").read())
data[len(data) // 2] ^= 0x01
open(sys.argv[2], "wb").write(data)
PY
  cp "$pkg" "$work/other-key.tar.gz"
  minisign -S -s "$work/other.sec" -m "$work/other-key.tar.gz" -x "$work/other-key.sig" >/dev/null
  python3 - "$work/escaping.tar.gz" <<'PY'
import io, sys, tarfile
with tarfile.open(sys.argv[1], "w:gz", format=tarfile.GNU_FORMAT) as t:
    for name, data in (("./ulo", b"#!/bin/sh\necho escaped\n"), ("../../../../escaped-by-update", b"x")):
        info = tarfile.TarInfo(name)
        info.size, info.mode = len(data), 0o755
        t.addfile(info, io.BytesIO(data))
PY
  minisign -S -s "$build/dev-update-key/key.sec" -m "$work/escaping.tar.gz" -x "$work/escaping.sig" >/dev/null
  # name | package | signature file | what the program says
  cases=(
    "tampered package|$work/tampered.tar.gz|$pkg.minisig|The signature verification failed"
    "signed with another key|$work/other-key.tar.gz|$work/other-key.sig|The signature was created with a different key than the one provided"
    "an entry that leaves its folder|$work/escaping.tar.gz|$work/escaping.sig|the update archive holds a path that leaves its folder"
  )
  for c in "${cases[@]}"; do
    IFS='|' read -r name package sig says <<<"$c"
    url=$(curl -fsS --noproxy '*' -X PUT --data-binary "@$package" "$control/packages/refused-$RANDOM.tar.gz" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["url"])')
    python3 - "$bad_version" "$url" "$sig" >"$work/feed.json" <<'PY'
import base64, json, sys
version, url, sig = sys.argv[1:4]
entry = {"version": version, "platforms": {"linux-x86_64": {"url": url, "signature": base64.b64encode(open(sig, "rb").read()).decode()}}}
print(json.dumps({"status": 200, "body": entry}))
PY
    curl -fsS --noproxy '*' -X PUT -H 'content-type: application/json' --data-binary "@$work/feed.json" "$control/feed" >/dev/null
    log=$work/run-refused-$((++refused)).log
    : >"$log"
    "$launcher" >"$log" 2>&1 &
    ulo_pid=$!
    wait_for "the offer of $name" 60 has_line "$log" "update $bad_version available, downloading"
    wait_for "the refusal of $name" 60 has_line "$log" "$says"
    has_line "$log" "ulo $next_version starting" || fail "$name: another version ran"
    has_line "$log" "update $bad_version installed" && fail "$name: installed"
    stop_ulo
    snapshot >"$work/root.after"
    cmp -s "$work/root.before" "$work/root.after" || { diff "$work/root.before" "$work/root.after" | head; fail "$name changed the install"; }
    [ -z "$(find "$work" -name 'escaped-by-update')" ] || fail "$name: a file escaped"
    pass "refused, nothing changed: $name"
  done
fi

# ---------------------------------------------------------------------------------------------
# The uninstall (what make uninstall runs): nothing of the install is left, the user's files are.
bash "$top/scripts/user-install" uninstall >"$work/uninstall.log" 2>&1 || { cat "$work/uninstall.log"; fail "uninstall"; }
while read -r type path _; do
  [ ! -e "$HOME/${path#./}" ] && [ ! -L "$HOME/${path#./}" ] || fail "left after the uninstall: $path"
done <"$work/installed"
[ ! -e "$root" ] || fail "left after the uninstall: $root ($(ls -A "$root"))"
[ -z "$(find "$HOME" -name 'app.tolvex.ulo.png' -o -name 'app.tolvex.ulo.desktop' -o -path "$launcher")" ] ||
  fail "files of the install left"
sha256sum --quiet -c "$work/user-files.sum" || fail "the user's own files changed"
[ -s "$HOME/.local/state/app.tolvex.ulo/logs/ulo.log" ] || fail "the log is gone"
pass "uninstalled: nothing of the install left, the user's settings, logs and other files kept"
